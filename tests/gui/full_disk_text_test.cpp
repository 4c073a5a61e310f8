// What the result screen says when a real disk fills up: an encryption and a
// decryption on a 4 MiB tmpfs of their own end in the disk-space text.
#include <QTest>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../core/support/tmpfs_sandbox.h"
#include "pipeline.h"
#include "result_texts.h"

namespace fs = std::filesystem;

namespace {

constexpr crypto::Argon2Params CHEAP{8192, 1, 1};
const std::string PASSWORD = "disque plein, mot de passe long";
const std::string FULL = "Espace disque insuffisant pour terminer l'opération.";

void write_random(const fs::path& p, std::size_t n) {
    std::mt19937 rng(11);
    std::vector<char> b(n);
    for (auto& c : b) c = static_cast<char>(rng());
    std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

struct Scratch {
    fs::path path = fs::temp_directory_path() / ("corvane-disk-text-" + fs_util::random_suffix());
    Scratch() { fs::create_directories(path / "disk"); }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

tmpfs_sandbox::Report texts_of(const std::expected<std::vector<archive::ArchiveWarning>, pipeline::PipelineError>& r) {
    tmpfs_sandbox::Report rep;
    rep.set("ok", r ? "1" : "0");
    if (!r) {
        const auto text = result_texts::describe_pipeline_error(r.error());
        rep.set("title", text.title).set("detail", text.detail);
    }
    return rep;
}

}  // namespace

class FullDiskTextTest : public QObject {
    Q_OBJECT

private slots:
    void encryption_shows_the_disk_space_text() {
        Scratch s;
        write_random(s.path / "donnees.bin", 2560 * 1024);  // the container does not fit beside the archive
        auto out = tmpfs_sandbox::run(s.path / "disk", 4096, [&](const fs::path& mnt) {
            return texts_of(pipeline::encrypt_paths({s.path / "donnees.bin"}, mnt / "archive.enc", PASSWORD, CHEAP))
                .str();
        });
        if (out.skipped) QSKIP(("no private tmpfs available: " + out.skip_reason).c_str());
        QVERIFY2(out.child_ok, out.child_status.c_str());
        QCOMPARE(out.report["ok"], std::string("0"));
        QCOMPARE(out.report["title"], std::string("Erreur système"));
        QCOMPARE(out.report["detail"], FULL);
    }

    void decryption_shows_the_disk_space_text() {
        Scratch s;
        write_random(s.path / "donnees.bin", 6 * 1024 * 1024);  // the extracted file does not fit
        QVERIFY(pipeline::encrypt_paths({s.path / "donnees.bin"}, s.path / "archive.enc", PASSWORD, CHEAP));
        auto out = tmpfs_sandbox::run(s.path / "disk", 4096, [&](const fs::path& mnt) {
            return texts_of(pipeline::decrypt_to_dir(s.path / "archive.enc", mnt / "restitue", PASSWORD)).str();
        });
        if (out.skipped) QSKIP(("no private tmpfs available: " + out.skip_reason).c_str());
        QVERIFY2(out.child_ok, out.child_status.c_str());
        QCOMPARE(out.report["ok"], std::string("0"));
        QCOMPARE(out.report["title"], std::string("Erreur système"));
        // The file that did not fit is named.
        QCOMPARE(out.report["detail"], "« donnees.bin » : " + FULL);
    }
};

QTEST_APPLESS_MAIN(FullDiskTextTest)
#include "full_disk_text_test.moc"
