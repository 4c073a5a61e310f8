// Every text the result screen can show: each engine error's title and detail,
// the success forms with left-out items, cancellation and the refusals.
#include <QTest>

#include <cerrno>

#include "result_texts.h"

using pipeline::PipelineError;
using FK = format::FormatError::Kind;

// The data table holds errors through shared pointers, so that pointer type is registered with
// QMetaType; QTest::addColumn and QFETCH only accept registered types.
Q_DECLARE_METATYPE(std::shared_ptr<PipelineError>)

namespace {
// Converts an engine string with fromStdString, which decodes it as UTF-8, so accented expected
// texts compare with the actual ones character for character.
QString q(const std::string& s) { return QString::fromStdString(s); }
// Moves an error into a shared pointer for a table row; the archive and format errors passed in
// are converted to PipelineError at each call.
std::shared_ptr<PipelineError> err(PipelineError e) { return std::make_shared<PipelineError>(std::move(e)); }
// Builds an IoError from an errno value, so each row can name the exact OS code it maps.
io::IoError os(int code) { return io::IoError::from_os_code(code); }
}  // namespace

// Checks the strings that result_texts builds for the result screen: one data-driven test for
// engine errors and one for the success, cancel and refusal forms.
class ResultTextsTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs one error with the title and detail expected from describe_pipeline_error;
    // the shared strings below make several codes expect one identical text.
    void pipeline_errors_data() {
        QTest::addColumn<std::shared_ptr<PipelineError>>("error");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("detail");
        // Every I/O failure, whether from the archive layer or the format layer, is expected under
        // this one title.
        const QString sys = "Erreur système";
        const QString not_found = "Fichier ou dossier introuvable.";
        const QString denied = "Permission refusée : vérifiez les droits d'accès au dossier de destination.";
        const QString full = "Espace disque insuffisant pour terminer l'opération.";
        const QString params =
            "Les paramètres de sécurité du fichier sont refusés : fichier altéré, ou créé par un "
            "outil non compatible.";
        using AE = archive::ArchiveError;
        // Codes are expected in pairs: ENOENT and ENOTDIR give the not-found text, EACCES and
        // EPERM the permission text, and ENOSPC and EDQUOT the disk-full text.
        QTest::newRow("archive io ENOENT") << err(AE::io(os(ENOENT))) << sys << not_found;
        QTest::newRow("archive io ENOTDIR") << err(AE::io(os(ENOTDIR))) << sys << not_found;
        QTest::newRow("archive io EACCES") << err(AE::io(os(EACCES))) << sys << denied;
        QTest::newRow("archive io EPERM") << err(AE::io(os(EPERM))) << sys << denied;
        QTest::newRow("archive io ENOSPC") << err(AE::io(os(ENOSPC))) << sys << full;
        QTest::newRow("archive io EDQUOT") << err(AE::io(os(EDQUOT))) << sys << full;
        const QString memory =
            "Mémoire insuffisante pour terminer l'opération. Fermez d'autres applications et réessayez.";
        // Running out of memory is expected to give the same text whether the archive layer or the
        // format layer reports it.
        QTest::newRow("archive out of memory") << err(AE::io(io::IoError::out_of_memory())) << sys << memory;
        QTest::newRow("format out of memory")
            << err(format::FormatError(io::IoError::out_of_memory())) << sys << memory;
        // A code with no text of its own falls back to the prefix plus the IoError's display().
        // The expectation calls display() too, so it follows whatever message the platform gives
        // for EIO.
        QTest::newRow("archive io other") << err(AE::io(os(EIO))) << sys << "Erreur système : " + q(os(EIO).display());
        // A failure of one input item names it; its own rights are the ones to check.
        QTest::newRow("item io EACCES") << err(AE::io_at("docs/secret.txt", os(EACCES))) << sys
                                        << "« docs/secret.txt » : Permission refusée : vérifiez les droits d'accès "
                                           "à cet élément.";
        // An item's not-found error keeps the general text behind the quoted path. Its permission
        // error instead changes its wording to point at the item.
        QTest::newRow("item io ENOENT") << err(AE::io_at("docs/a", os(ENOENT))) << sys << "« docs/a » : " + not_found;
        QTest::newRow("item io other") << err(AE::io_at("docs/a", os(EIO))) << sys
                                       << "« docs/a » : Erreur système : " + q(os(EIO).display());
        // Format-layer I/O errors are expected to map exactly as archive ones do; EBADF serves as
        // the code without a dedicated text.
        QTest::newRow("format io ENOENT") << err(format::FormatError(os(ENOENT))) << sys << not_found;
        QTest::newRow("format io EACCES") << err(format::FormatError(os(EACCES))) << sys << denied;
        QTest::newRow("format io ENOSPC") << err(format::FormatError(os(ENOSPC))) << sys << full;
        QTest::newRow("format io other") << err(format::FormatError(os(EBADF))) << sys
                                         << "Erreur système : " + q(os(EBADF).display());
        // The unsafe-path detail does not repeat the offending path. The path-too-long detail ends
        // with it, as "a/b/c" shows.
        QTest::newRow("unsafe path") << err(AE::unsafe_path("../x")) << "Archive refusée"
                                     << "L'archive contient un chemin dangereux (absolu ou sortant du dossier de "
                                        "destination).";
        QTest::newRow("path too long") << err(AE::path_too_long("a/b/c")) << "Nom trop long"
                                       << "Ce nom de fichier ou de dossier est trop long pour être archivé : a/b/c";
        QTest::newRow("limit") << err(AE::limit_exceeded("total")) << "Archive refusée"
                               << "L'archive dépasse les limites de sécurité à l'extraction (nombre de fichiers ou "
                                  "taille) : fichier suspect ou altéré.";
        // Shares the "Fichier corrompu" title with the format Corrupted kind, but has its own
        // detail.
        QTest::newRow("corrupt archive") << err(AE::corrupt()) << "Fichier corrompu"
                                         << "L'archive est corrompue ou mal formée.";
        QTest::newRow("duplicate") << err(AE::duplicate_path("Docs")) << "Sélection invalide"
                                   << "Deux éléments de la sélection porteraient le même nom dans l'archive : Docs. "
                                      "Renommez l'un d'eux ou retirez-le de la sélection.";
        // This PipelineError carries a list of path and reason pairs; the expected detail appends
        // a blank line and then one "path : reason" line per pair.
        QTest::newRow("nothing to archive")
            << err(PipelineError(AE::nothing_to_archive(), {{"/x/lien", "lien symbolique ignoré (non suivi)"}}))
            << "Aucun fichier archivé"
            << "Aucun élément de la sélection n'a pu être ajouté à l'archive.\n\n/x/lien : lien symbolique ignoré "
               "(non suivi)";
        // Three destination errors share the "Destination invalide" title; each detail quotes the
        // offending path.
        QTest::newRow("destination is an input")
            << err(AE::destination_is_input("/d/doc.txt")) << "Destination invalide"
            << "Le fichier de destination fait partie de la sélection à chiffrer : /d/doc.txt. Il serait remplacé "
               "par l'archive. Choisissez un autre nom de fichier de destination.";
        QTest::newRow("destination in a temporary")
            << err(AE::destination_in_temporary("/d/.corvane-extract-tmp-Photos2024Summer")) << "Destination invalide"
            << "La destination est ou se trouve dans un élément dont le nom est réservé aux éléments temporaires de "
               "Corvane : /d/.corvane-extract-tmp-Photos2024Summer. Choisissez une autre destination.";
        QTest::newRow("destination is a folder")
            << err(AE::destination_is_folder("/d/docs")) << "Destination invalide"
            << "La destination est un dossier : /d/docs. Choisissez un nom de fichier pour l'archive.";
        QTest::newRow("path collision")
            << err(AE::path_collision("Notes.txt", "notes.txt")) << "Restauration impossible"
            << "Deux éléments de l'archive désignent le même fichier ou dossier sur ce volume, qui ne distingue pas "
               "les majuscules ou les accents : Notes.txt et notes.txt. Rien n'a été restauré : choisissez une "
               "destination sur un autre volume.";
        QTest::newRow("destination conflict")
            << err(AE::destination_conflict("docs")) << "Destination occupée"
            << "Le dossier de destination contient déjà « docs », que la restauration ne peut pas remplacer : un "
               "fichier de l'archive ne remplace qu'un fichier, et un dossier ne remplace rien. Rien n'a été "
               "déplacé : renommez ou déplacez « docs », ou choisissez un autre dossier de destination.";
        // A wrong password and a crypto authentication failure are expected to read the same,
        // title and lowercase detail alike.
        QTest::newRow("wrong password") << err(format::FormatError(FK::WrongPassword)) << "Mot de passe incorrect"
                                        << "mot de passe incorrect";
        QTest::newRow("corrupted") << err(format::FormatError(FK::Corrupted)) << "Fichier corrompu"
                                   << "Les données sont corrompues ou ont été altérées.";
        QTest::newRow("truncated") << err(format::FormatError(FK::Truncated)) << "Fichier incomplet"
                                   << "Le fichier est tronqué (données manquantes).";
        QTest::newRow("invalid header") << err(format::FormatError(FK::InvalidHeader)) << "Fichier invalide"
                                        << "Ce fichier n'est pas une archive .enc valide.";
        // The two rejected-parameter crypto errors share both title and detail.
        QTest::newRow("crypto invalid params") << err(format::FormatError(crypto::CryptoError::InvalidParams))
                                               << "Paramètres de sécurité refusés" << params;
        QTest::newRow("crypto out of policy") << err(format::FormatError(crypto::CryptoError::Argon2ParamsOutOfPolicy))
                                              << "Paramètres de sécurité refusés" << params;
        QTest::newRow("crypto kdf")
            << err(format::FormatError(crypto::CryptoError::KeyDerivationFailed)) << "Dérivation de clé impossible"
            << "Impossible de dériver la clé à partir du mot de passe (mémoire insuffisante ?). "
               "Fermez d'autres applications et réessayez.";
        QTest::newRow("crypto auth") << err(format::FormatError(crypto::CryptoError::AuthenticationFailed))
                                     << "Mot de passe incorrect"
                                     << "mot de passe incorrect";
        // Running out of nonces is reported to the user as the file exceeding the format's maximum
        // size.
        QTest::newRow("crypto nonce") << err(format::FormatError(crypto::CryptoError::NonceSequenceExhausted))
                                      << "Fichier trop volumineux"
                                      << "Le fichier dépasse la taille maximale du format .enc.";
    }
    // Runs once per row of pipeline_errors_data. Both fields are compared as QStrings, so a
    // failure prints readable accented text.
    void pipeline_errors() {
        QFETCH(std::shared_ptr<PipelineError>, error);
        QFETCH(QString, title);
        QFETCH(QString, detail);
        const auto text = result_texts::describe_pipeline_error(*error);
        QCOMPARE(q(text.title), title);
        QCOMPARE(q(text.detail), detail);
    }

    // The ResultText literals are wrapped in parentheses because their braces contain commas that
    // QCOMPARE would otherwise split as macro arguments.
    void outcomes() {
        using result_texts::ResultText;
        // With no listed items, the detail is only "Fichier créé : path", with no parenthesis and
        // no list.
        QCOMPARE(result_texts::encrypt_success("/d/out.enc", {}),
                 (ResultText{"Chiffrement réussi", "Fichier créé : /d/out.enc"}));
        // The detail promises details below it: they are there, one line per item.
        QCOMPARE(result_texts::encrypt_success("/d/out.enc", {{"/s/a", "lien symbolique ignoré (non suivi)"},
                                                              {"/s/b", "inaccessible : Permission denied"},
                                                              {"/s/c", "nom de fichier non-UTF8, ignoré"}}),
                 (ResultText{"Chiffrement réussi",
                             "Fichier créé : /d/out.enc (3 élément(s) ignoré(s), voir détails ci-dessous)\n\n"
                             "/s/a : lien symbolique ignoré (non suivi)\n"
                             "/s/b : inaccessible : Permission denied\n"
                             "/s/c : nom de fichier non-UTF8, ignoré"}));
        // A file that changed while packed is in the archive: listed, not counted as ignored.
        QCOMPARE(result_texts::encrypt_success("/d/out.enc", {{"/s/log", "modifié pendant l'archivage"}}),
                 (ResultText{"Chiffrement réussi",
                             "Fichier créé : /d/out.enc (1 fichier(s) modifié(s) pendant l'archivage, voir détails "
                             "ci-dessous)\n\n/s/log : modifié pendant l'archivage"}));
        // The two counts are kept apart, ignored first and then modified. The item lines follow
        // the input order.
        QCOMPARE(result_texts::encrypt_success("/d/out.enc", {{"/s/a", "lien symbolique ignoré (non suivi)"},
                                                              {"/s/log", "modifié pendant l'archivage"}}),
                 (ResultText{"Chiffrement réussi",
                             "Fichier créé : /d/out.enc (1 élément(s) ignoré(s), 1 fichier(s) modifié(s) pendant "
                             "l'archivage, voir détails ci-dessous)\n\n"
                             "/s/a : lien symbolique ignoré (non suivi)\n/s/log : modifié pendant l'archivage"}));
        QCOMPARE(result_texts::decrypt_success("/d/x_dechiffre"),
                 (ResultText{"Déchiffrement réussi", "Fichiers restitués dans : /d/x_dechiffre"}));
        // The flag picks the operation: true is encryption, false is decryption.
        QCOMPARE(result_texts::cancelled(true), (ResultText{"Chiffrement annulé", "Aucun fichier n'a été créé."}));
        QCOMPARE(result_texts::cancelled(false),
                 (ResultText{"Déchiffrement annulé", "Aucun fichier n'a été extrait."}));
        // Only the detail is checked here, and only the title below.
        QCOMPARE(result_texts::decrypt_empty_selection().detail,
                 std::string("Choisissez une archive .enc à déchiffrer avant de continuer."));
        QCOMPARE(result_texts::internal_failure("mémoire insuffisante").title, std::string("Erreur interne"));
    }
};

// Runs without a GUI, since only plain strings are checked.
QTEST_GUILESS_MAIN(ResultTextsTest)
#include "result_texts_test.moc"
