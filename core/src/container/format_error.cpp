/*
 * FormatError carries one Kind plus, for the Io and Crypto kinds, the underlying error. io_error
 * and crypto_error expose that detail only when the kind matches, message builds the French text
 * shown to users, and debug_name returns the enumerator's name.
 */
#include "format_error.h"

namespace format {

FormatError::FormatError(Kind kind) : kind_(kind) {}
FormatError::FormatError(io::IoError error) : kind_(Kind::Io), io_(std::move(error)) {}
FormatError::FormatError(crypto::CryptoError error) : kind_(Kind::Crypto), crypto_(error) {}

// Other kinds leave io_ unset, so a null pointer is returned rather than a meaningless error.
const io::IoError* FormatError::io_error() const { return kind_ == Kind::Io ? &io_ : nullptr; }

std::optional<crypto::CryptoError> FormatError::crypto_error() const {
    if (kind_ == Kind::Crypto) return crypto_;
    return std::nullopt;
}

std::string FormatError::message() const {
    switch (kind_) {
        case Kind::WrongPassword: return "mot de passe incorrect";
        case Kind::Corrupted: return "fichier corrompu ou altéré";
        case Kind::Truncated: return "fichier tronqué (données manquantes)";
        case Kind::InvalidHeader: return "en-tête invalide (magic ou version incompatible)";
        case Kind::Io: return "erreur système : " + io_.display();
        case Kind::Crypto: return "erreur cryptographique interne : " + crypto::message(crypto_);
        case Kind::Cancelled: return "opération annulée";
    }
    // Reached only for a kind value outside the listed enumerators.
    return "erreur de format";
}

std::string_view FormatError::debug_name() const {
    switch (kind_) {
        case Kind::WrongPassword: return "WrongPassword";
        case Kind::Corrupted: return "Corrupted";
        case Kind::Truncated: return "Truncated";
        case Kind::InvalidHeader: return "InvalidHeader";
        case Kind::Io: return "Io";
        case Kind::Crypto: return "Crypto";
        case Kind::Cancelled: return "Cancelled";
    }
    return {};
}

}  // namespace format
