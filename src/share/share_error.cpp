/*
 * Turns a share error's kind into one French sentence, inserting `text`, and for an oversized
 * share also `limit`, where the message needs a detail.
 */
#include "share/share_error.h"

namespace nvs::share {

std::string ShareError::display() const {
  switch (kind) {
    case Kind::InvalidCode:
      return "Code invalide : six caractères attendus, lettres et chiffres (ex. M7Q-2WD).";
    case Kind::NotFound:
      return "Ce code ne correspond à aucun partage, ou le partage a expiré.";
    case Kind::RateLimited:
      // `text` lands in the middle of the sentence and the full stop is added here, so callers
      // pass a bare wait such as "2 h".
      return "Trop de tentatives sur le serveur de partage. Réessayez dans " + text + ".";
    case Kind::Saturated:
      return "Le serveur de partage est saturé ou plein pour l'instant. Réessayez plus tard.";
    case Kind::TooLarge:
      return "Partage trop volumineux : " + text + " pour une limite de " + limit +
             ". Choisissez une période de mesures plus courte, partagez moins de points, ou les points seuls.";
    case Kind::Rejected:
      return "Le serveur de partage a refusé la demande : " + text;
    case Kind::Network:
      return "Serveur de partage injoignable : " + text + ". Vérifiez la connexion Internet.";
    case Kind::Unexpected:
      return "Réponse inattendue du serveur de partage : " + text;
    case Kind::InvalidContent:
      return "Partage refusé, contenu invalide : " + text;
    case Kind::NothingToShare:
      return "Rien à partager : sélectionnez au moins un point.";
    case Kind::NotIssuedHere:
      return "Ce partage n'a pas été créé depuis ce poste : impossible de le révoquer d'ici.";
  }
  // The switch covers each listed kind; this return serves a value outside the enumeration, which
  // still gives its raw text.
  return text;
}

}  // namespace nvs::share
