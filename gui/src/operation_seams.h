// Test seams of the operation workers: stand-ins for the pipeline calls and
// for the check of the random source. Included by tests only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "pipeline.h"

namespace controller {

using EncryptRunner = std::function<std::expected<std::vector<pipeline::ArchiveWarning>, pipeline::PipelineError>(
    const std::vector<std::filesystem::path>&, const std::filesystem::path&, std::string_view,
    const pipeline::ProgressSink&)>;
using DecryptRunner = std::function<std::expected<std::vector<pipeline::ArchiveWarning>, pipeline::PipelineError>(
    const std::filesystem::path&, const std::filesystem::path&, std::string_view, const pipeline::ProgressSink&)>;
// Replaces the pipeline calls of the workers (null restores them).
void set_runners_for_tests(EncryptRunner encrypt, DecryptRunner decrypt);
// Replaces the check of the system's random source (null restores it).
void set_random_probe_for_tests(std::function<bool()> probe);

}  // namespace controller
