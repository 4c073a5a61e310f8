// What the result screen says when a real disk fills up: an encryption and a
// decryption on a 4 MiB tmpfs of their own end in the disk-space text.
#include <QTest>

#include <filesystem>
#include <string>
#include <vector>

#include "pipeline.h"
#include "result_texts.h"
#include "test_files.h"
#include "tmpfs_sandbox.h"

namespace fs = std::filesystem;
using test_support::CHEAP_KDF;
using test_support::pseudo_random_bytes;
using test_support::ScratchDir;
using test_support::write_file;

namespace {

const std::string PASSWORD = "disque plein, mot de passe long";
// The expected detail for a full disk; the decryption check expects it with the name of the file
// that did not fit in front of it.
const std::string FULL = "Espace disque insuffisant pour terminer l'opération.";

// Reduces a pipeline result to plain keys. "ok" is "1" or "0", and "title" and "detail" are set
// only on failure, from the same describe_pipeline_error text the result screen uses.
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
        ScratchDir s;
        fs::create_directories(s / "disk");
        // The container does not fit beside the archive.
        write_file(s / "donnees.bin", pseudo_random_bytes(2560 * 1024, 11));
        // Only the output goes onto the 4096-sized mount, while the 2.5 MiB source stays in the
        // scratch folder. The lambda returns the report as text through str(), and the checks read
        // its keys back from out.report.
        auto out = tmpfs_sandbox::run(s / "disk", 4096, [&](const fs::path& mnt) {
            return texts_of(pipeline::encrypt_paths({s / "donnees.bin"}, mnt / "archive.enc", PASSWORD, CHEAP_KDF))
                .str();
        });
        // The skip comes first, then child_ok, so that a run which never produced a report fails
        // with child_status as its message rather than on missing keys.
        if (out.skipped) QSKIP(("no private tmpfs available: " + out.skip_reason).c_str());
        QVERIFY2(out.child_ok, out.child_status.c_str());
        QCOMPARE(out.report["ok"], std::string("0"));
        QCOMPARE(out.report["title"], std::string("Erreur système"));
        QCOMPARE(out.report["detail"], FULL);
    }

    void decryption_shows_the_disk_space_text() {
        ScratchDir s;
        fs::create_directories(s / "disk");
        // Six MiB cannot be extracted into the 4 MiB mount.
        write_file(s / "donnees.bin", pseudo_random_bytes(6 * 1024 * 1024, 11));  // the extracted file does not fit
        // The archive is built in the scratch folder, outside the mount, so only the extraction
        // meets the full disk.
        QVERIFY(pipeline::encrypt_paths({s / "donnees.bin"}, s / "archive.enc", PASSWORD, CHEAP_KDF));
        auto out = tmpfs_sandbox::run(s / "disk", 4096, [&](const fs::path& mnt) {
            return texts_of(pipeline::decrypt_to_dir(s / "archive.enc", mnt / "restitue", PASSWORD)).str();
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
