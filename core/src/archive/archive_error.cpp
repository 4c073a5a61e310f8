// The archive layer's errors and the texts of its limits.
#include <string>

#include "archive.h"

namespace archive {

// Io with no detail: message() then shows only the system error, with no quoted path before it.
ArchiveError ArchiveError::io(io::IoError e) { return ArchiveError(Kind::Io, {}, std::move(e)); }
// The path is kept as detail_, which message() shows between « » ahead of the system error.
ArchiveError ArchiveError::io_at(std::string archive_path, io::IoError e) {
    return ArchiveError(Kind::Io, std::move(archive_path), std::move(e));
}
ArchiveError ArchiveError::unsafe_path(std::string path) { return ArchiveError(Kind::UnsafePath, std::move(path)); }
ArchiveError ArchiveError::path_too_long(std::string path) { return ArchiveError(Kind::PathTooLong, std::move(path)); }
ArchiveError ArchiveError::limit_exceeded(std::string detail) {
    return ArchiveError(Kind::LimitExceeded, std::move(detail));
}
// Corrupt carries no detail, so its message is a fixed text.
ArchiveError ArchiveError::corrupt() { return ArchiveError(Kind::Corrupt, {}); }
// The planning step passes the first top-level name whose case-folded key was already seen, for
// example "Docs" after "docs".
ArchiveError ArchiveError::duplicate_path(std::string path) {
    return ArchiveError(Kind::DuplicatePath, std::move(path));
}
ArchiveError ArchiveError::nothing_to_archive() { return ArchiveError(Kind::NothingToArchive, {}); }
// Raised when an input or a walked entry is the destination itself; the planning step passes the
// path as UTF-8 text.
ArchiveError ArchiveError::destination_is_input(std::string path) {
    return ArchiveError(Kind::DestinationIsInput, std::move(path));
}
ArchiveError ArchiveError::destination_is_folder(std::string path) {
    return ArchiveError(Kind::DestinationIsFolder, std::move(path));
}

ArchiveError ArchiveError::destination_in_temporary(std::string path) {
    return ArchiveError(Kind::DestinationInTemporary, std::move(path));
}

// Both paths go into the single detail string, joined by " et ": "a/B" and "a/b" give "a/B et
// a/b".
ArchiveError ArchiveError::path_collision(std::string_view earlier, std::string_view later) {
    return ArchiveError(Kind::PathCollision, std::string(earlier) + " et " + std::string(later));
}

ArchiveError ArchiveError::destination_conflict(std::string name) {
    return ArchiveError(Kind::DestinationConflict, std::move(name));
}

// The French text for the user is built from kind_ and detail_ only; io_ is read only by the Io
// case.
std::string ArchiveError::message() const {
    switch (kind_) {
        case Kind::Io:
            // No archive path was given, so the form without « » is used.
            if (detail_.empty()) return "erreur système : " + io_.display();
            return "erreur système : « " + detail_ + " » : " + io_.display();
        case Kind::UnsafePath:
            return "chemin non sûr dans l'archive (absolu, vide, ou tentative d'évasion) : " + detail_;
        case Kind::PathTooLong:
            return "chemin trop long pour le format d'archive (max 65535 octets UTF-8) : " + detail_;
        case Kind::LimitExceeded: return "limite de ressources d'extraction dépassée : " + detail_;
        case Kind::Corrupt: return "archive corrompue ou mal formée";
        case Kind::DuplicatePath:
            return "deux éléments porteraient le même nom dans l'archive (les majuscules ne sont pas "
                   "distinguées) : " +
                   detail_;
        case Kind::NothingToArchive: return "aucun élément n'a pu être ajouté à l'archive";
        case Kind::DestinationIsInput:
            return "le fichier de destination fait partie des éléments à chiffrer : " + detail_;
        case Kind::PathCollision:
            return "deux chemins de l'archive désignent le même élément sur le volume de destination "
                   "(majuscules ou accents non distingués) : " +
                   detail_;
        case Kind::DestinationInTemporary:
            return "la destination est ou se trouve dans un élément nommé comme les éléments temporaires de "
                   "Corvane : " +
                   detail_;
        case Kind::DestinationIsFolder: return "la destination est un dossier, pas un fichier : " + detail_;
        case Kind::DestinationConflict:
            return "la destination contient déjà « " + detail_ +
                   " », que l'élément de même nom de l'archive ne peut pas remplacer (seul un fichier remplace "
                   "un fichier) : rien n'a été déplacé";
    }
    // Reached only when kind_ matches none of the cases above; the result is then an empty string.
    return {};
}

// Returns the enumerator's own name for logs and tests. The views point at string literals, so
// they never dangle.
std::string_view ArchiveError::debug_name() const {
    switch (kind_) {
        case Kind::Io: return "Io";
        case Kind::UnsafePath: return "UnsafePath";
        case Kind::PathTooLong: return "PathTooLong";
        case Kind::LimitExceeded: return "LimitExceeded";
        case Kind::Corrupt: return "Corrupt";
        case Kind::DuplicatePath: return "DuplicatePath";
        case Kind::NothingToArchive: return "NothingToArchive";
        case Kind::DestinationIsInput: return "DestinationIsInput";
        case Kind::PathCollision: return "PathCollision";
        case Kind::DestinationInTemporary: return "DestinationInTemporary";
        case Kind::DestinationIsFolder: return "DestinationIsFolder";
        case Kind::DestinationConflict: return "DestinationConflict";
    }
    return {};
}

// Detail text for limit_exceeded when there are too many entries; the planning step passes
// records.size() and the max_entries limit. With count 70000 and max_entries 65536 the text reads
// "nombre d'entrées (70000) dépasse la limite autorisée (65536)".
std::string entry_count_detail(std::uint64_t count, std::uint32_t max_entries) {
    return "nombre d'entrées (" + std::to_string(count) + ") dépasse la limite autorisée (" +
           std::to_string(max_entries) + ")";
}

// Compares one entry's declared compressed size against the per-entry limit, both in bytes. The
// entry's path comes first among the arguments.
std::string entry_payload_detail(std::string_view path, std::uint64_t payload, std::uint64_t max_payload) {
    return "taille compressée déclarée pour " + std::string(path) + " (" + std::to_string(payload) +
           " octets) dépasse la limite par entrée (" + std::to_string(max_payload) + " octets)";
}

// The argument order differs from entry_payload_detail: the limit comes first and the path second.
// Swapping them at a call site would still compile only if the types matched, which they do not,
// so the order must be kept.
std::string total_output_detail(std::uint64_t max_total, std::string_view path) {
    return "taille totale extraite dépasserait la limite autorisée (" + std::to_string(max_total) +
           " octets) en traitant " + std::string(path);
}

}  // namespace archive
