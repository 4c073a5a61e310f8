/*
 * Builds the title and detail pairs the result screen shows: fixed refusals of the start handlers,
 * success and cancel outcomes, and user sentences for pipeline, archive, format and I/O errors.
 * describe_pipeline_error hands off to the archive or format mapping, and both fall back to
 * describe_io_error for an I/O cause. left_out_lines appends per-item lines both to an encryption
 * success and to an archive failure. Titles used by several cases come from the constants in the
 * unnamed namespace, so the same kind of failure reads the same from any mapping.
 */
#include "result_texts.h"

#include <algorithm>

#include "fs_browser.h"

namespace result_texts {

namespace {
// Titles shared by several cases, so a given kind of failure gets the same title whichever
// function builds it.
constexpr std::string_view SYSTEM_ERROR = "Erreur système";
constexpr std::string_view ARCHIVE_REFUSED = "Archive refusée";
constexpr std::string_view CORRUPT_FILE = "Fichier corrompu";
constexpr std::string_view WRONG_PASSWORD = "Mot de passe incorrect";
}  // namespace

// The detail is the policy error's own message; only the title is fixed here.
ResultText password_refused(const password_policy::PasswordPolicyError& error) {
    return {"Mot de passe refusé", error.message()};
}
// The refusals below are fixed pairs; the two empty-selection results share a title and differ
// only in what the detail asks the user to pick.
ResultText encrypt_empty_selection() {
    return {"Aucun fichier sélectionné", "Choisissez au moins un fichier ou un dossier avant de continuer."};
}
ResultText decrypt_password_required() { return {"Mot de passe requis", "Saisissez le mot de passe de l'archive."}; }
ResultText decrypt_empty_selection() {
    return {"Aucun fichier sélectionné", "Choisissez une archive .enc à déchiffrer avant de continuer."};
}
ResultText decrypt_several_items() { return {"Sélection invalide", "Sélectionnez une seule archive .enc à la fois."}; }
ResultText decrypt_folder_selected() { return {"Sélection invalide", "Sélectionnez un fichier .enc, pas un dossier."}; }

// Each warning becomes "path : message". The first is preceded by a blank line to set the list
// apart from the detail above, and each later one by a single newline. Two warnings give two
// newlines, "A : m1", a newline, "B : m2"; no warning gives the empty string.
std::string left_out_lines(const std::vector<archive::ArchiveWarning>& left_out) {
    std::string out;
    for (const auto& w : left_out) {
        out += out.empty() ? "\n\n" : "\n";
        out += fs_browser::path_text(w.path);
        out += " : ";
        out += w.message;
    }
    return out;
}

ResultText encrypt_success(const std::filesystem::path& destination,
                           const std::vector<archive::ArchiveWarning>& left_out) {
    // The path is rendered by fs_browser::path_text, the same rendering used for every path these
    // texts show.
    std::string detail = "Fichier créé : " + fs_browser::path_text(destination);
    if (!left_out.empty()) {
        // A file that changed while it was read is in the archive: it is not counted as ignored.
        const auto changed = static_cast<std::size_t>(std::count_if(
            left_out.begin(), left_out.end(), [](const auto& w) { return w.message == archive::WARN_CHANGED; }));
        // Example: three warnings, one of them WARN_CHANGED, give "2 élément(s) ignoré(s), 1
        // fichier(s) modifié(s) pendant l'archivage, voir détails ci-dessous". A zero count drops
        // its clause, so when every warning is a changed file only the second clause appears.
        std::string counts;
        if (changed < left_out.size()) counts = std::to_string(left_out.size() - changed) + " élément(s) ignoré(s), ";
        if (changed > 0) counts += std::to_string(changed) + " fichier(s) modifié(s) pendant l'archivage, ";
        detail += " (" + counts + "voir détails ci-dessous)";
        // The per-item lines follow the counts, so each counted warning is also named.
        detail += left_out_lines(left_out);
    }
    return {"Chiffrement réussi", std::move(detail)};
}

ResultText decrypt_success(const std::filesystem::path& destination) {
    return {"Déchiffrement réussi", "Fichiers restitués dans : " + fs_browser::path_text(destination)};
}

// The flag only chooses the wording; both details say that nothing was produced.
ResultText cancelled(bool encrypting) {
    if (encrypting) return {"Chiffrement annulé", "Aucun fichier n'a été créé."};
    return {"Déchiffrement annulé", "Aucun fichier n'a été extrait."};
}

ResultText internal_failure(std::string_view what) {
    std::string detail = "L'opération s'est arrêtée sur une erreur interne";
    // With an empty `what` the sentence ends right after its opening clause; otherwise the cause
    // follows a colon.
    if (!what.empty()) {
        detail += " : ";
        detail += what;
    }
    detail += ". Les fichiers temporaires ont été supprimés ; vous pouvez réessayer.";
    return {"Erreur interne", std::move(detail)};
}

// Four kinds have their own sentence; every other kind falls to the default, which shows the
// error's display text after a generic prefix.
std::string describe_io_error(const io::IoError& error) {
    switch (error.kind) {
        case io::IoErrorKind::NotFound: return "Fichier ou dossier introuvable.";
        case io::IoErrorKind::PermissionDenied:
            return "Permission refusée : vérifiez les droits d'accès au dossier de destination.";
        case io::IoErrorKind::StorageFull: return "Espace disque insuffisant pour terminer l'opération.";
        case io::IoErrorKind::OutOfMemory:
            return "Mémoire insuffisante pour terminer l'opération. Fermez d'autres applications et réessayez.";
        default: return "Erreur système : " + error.display();
    }
}

ResultText describe_archive_error(const archive::ArchiveError& error) {
    using K = archive::ArchiveError::Kind;
    switch (error.kind()) {
        case K::Io: {
            // An Io archive error is expected to carry its IoError: source() is dereferenced
            // without a check.
            const io::IoError& io = *error.source();
            // Without a detail no item can be named, so the generic I/O sentence stands alone.
            if (error.detail().empty()) return {std::string(SYSTEM_ERROR), describe_io_error(io)};
            // An item of the selection: named, and its own rights are the ones to check.
            std::string detail = "« " + error.detail() + " » : ";
            // Permission is the one kind reworded for a named item: the rights to check are that
            // item's, not the destination folder's that describe_io_error mentions.
            if (io.kind == io::IoErrorKind::PermissionDenied)
                detail += "Permission refusée : vérifiez les droits d'accès à cet élément.";
            else
                detail += describe_io_error(io);
            return {std::string(SYSTEM_ERROR), std::move(detail)};
        }
        case K::UnsafePath:
            return {std::string(ARCHIVE_REFUSED),
                    "L'archive contient un chemin dangereux (absolu ou sortant du dossier de destination)."};
        case K::PathTooLong:
            return {"Nom trop long",
                    "Ce nom de fichier ou de dossier est trop long pour être archivé : " + error.detail()};
        case K::LimitExceeded:
            return {std::string(ARCHIVE_REFUSED),
                    "L'archive dépasse les limites de sécurité à l'extraction (nombre de fichiers ou taille) : "
                    "fichier suspect ou altéré."};
        case K::Corrupt: return {std::string(CORRUPT_FILE), "L'archive est corrompue ou mal formée."};
        case K::DuplicatePath:
            return {"Sélection invalide", "Deux éléments de la sélection porteraient le même nom dans l'archive : " +
                                              error.detail() + ". Renommez l'un d'eux ou retirez-le de la sélection."};
        case K::NothingToArchive:
            return {"Aucun fichier archivé", "Aucun élément de la sélection n'a pu être ajouté à l'archive."};
        case K::DestinationIsInput:
            return {"Destination invalide",
                    "Le fichier de destination fait partie de la sélection à chiffrer : " + error.detail() +
                        ". Il serait remplacé par l'archive. Choisissez un autre nom de fichier de destination."};
        case K::PathCollision:
            return {"Restauration impossible",
                    "Deux éléments de l'archive désignent le même fichier ou dossier sur ce volume, qui ne distingue "
                    "pas les majuscules ou les accents : " +
                        error.detail() + ". Rien n'a été restauré : choisissez une destination sur un autre volume."};
        case K::DestinationInTemporary:
            return {"Destination invalide",
                    "La destination est ou se trouve dans un élément dont le nom est réservé aux éléments "
                    "temporaires de Corvane : " +
                        error.detail() + ". Choisissez une autre destination."};
        case K::DestinationIsFolder:
            return {"Destination invalide", "La destination est un dossier : " + error.detail() +
                                                ". Choisissez un nom de fichier pour l'archive."};
        // The blocking name from detail() appears twice: once as what is already there and once in
        // the advice to rename or move it.
        case K::DestinationConflict:
            return {"Destination occupée",
                    "Le dossier de destination contient déjà « " + error.detail() +
                        " », que la restauration ne peut pas remplacer : un fichier de l'archive ne remplace qu'un "
                        "fichier, et un dossier ne remplace rien. Rien n'a été déplacé : renommez ou déplacez « " +
                        error.detail() + " », ou choisissez un autre dossier de destination."};
    }
    // Every case above returns, so this line is reached only by a kind value outside the listed
    // enumerators; it shows the error's own message under the system-error title.
    return {std::string(SYSTEM_ERROR), error.message()};
}

ResultText describe_format_error(const format::FormatError& error) {
    using K = format::FormatError::Kind;
    // Built from a fresh WrongPassword error, so the WrongPassword kind and a failed
    // authentication show the same detail.
    const std::string wrong_password = format::FormatError(K::WrongPassword).message();
    switch (error.kind()) {
        case K::WrongPassword: return {std::string(WRONG_PASSWORD), wrong_password};
        case K::Corrupted: return {std::string(CORRUPT_FILE), "Les données sont corrompues ou ont été altérées."};
        case K::Truncated: return {"Fichier incomplet", "Le fichier est tronqué (données manquantes)."};
        case K::InvalidHeader: return {"Fichier invalide", "Ce fichier n'est pas une archive .enc valide."};
        // The Io kind is expected to carry an IoError; io_error() is dereferenced without a check.
        case K::Io: return {std::string(SYSTEM_ERROR), describe_io_error(*error.io_error())};
        case K::Crypto:
            // An error with no crypto code is treated as InvalidParams and so gets the
            // refused-parameters text.
            switch (error.crypto_error().value_or(crypto::CryptoError::InvalidParams)) {
                case crypto::CryptoError::InvalidParams:
                case crypto::CryptoError::Argon2ParamsOutOfPolicy:
                    return {"Paramètres de sécurité refusés",
                            "Les paramètres de sécurité du fichier sont refusés : fichier altéré, ou créé par un "
                            "outil non compatible."};
                case crypto::CryptoError::KeyDerivationFailed:
                    return {"Dérivation de clé impossible",
                            "Impossible de dériver la clé à partir du mot de passe (mémoire insuffisante ?). "
                            "Fermez d'autres applications et réessayez."};
                // A failed authentication is reported exactly like the WrongPassword kind: same
                // title, same detail.
                case crypto::CryptoError::AuthenticationFailed: return {std::string(WRONG_PASSWORD), wrong_password};
                case crypto::CryptoError::NonceSequenceExhausted:
                    return {"Fichier trop volumineux", "Le fichier dépasse la taille maximale du format .enc."};
            }
            // A crypto code not listed above leaves the switch and gets the generic fallback at
            // the end.
            break;
        case K::Cancelled: return cancelled(true);
    }
    return {std::string(SYSTEM_ERROR), error.message()};
}

ResultText describe_pipeline_error(const pipeline::PipelineError& error) {
    // The archive cause is checked first; its text gains the names and reasons of the items that
    // were left out.
    if (const archive::ArchiveError* a = error.archive_error()) {
        ResultText text = describe_archive_error(*a);
        // Every input was left out: say which and why.
        text.detail += left_out_lines(error.warnings());
        return text;
    }
    if (const format::FormatError* f = error.format_error()) return describe_format_error(*f);
    // With neither an archive nor a format cause, the pipeline error's own message is shown under
    // the system-error title.
    return {std::string(SYSTEM_ERROR), error.message()};
}

}  // namespace result_texts
