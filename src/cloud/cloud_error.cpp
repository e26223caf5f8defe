/*
 * Turns a cloud error into the French text shown to the user: each kind wraps the held text in its
 * own sentence, except Message, whose text is already complete.
 */
#include "cloud/cloud_error.h"

namespace nvs::cloud {

std::string CloudError::display() const {
  switch (kind) {
    case Kind::Message:
      return text;
    case Kind::Unreachable:
      return "Serveur Cloud injoignable : " + text + ". Vérifiez la connexion Internet.";
    case Kind::BadResponse:
      return "Le serveur Cloud a répondu de façon inattendue (" + text +
             "). Réessayez dans quelques minutes : il est peut-être en maintenance.";
    case Kind::Internal:
      return "Erreur interne Cloud : " + text;
    case Kind::Database:
      return "La base de données locale a refusé l'opération Cloud (détail : " + text +
             "). Réessayez ; si le message revient, fermez puis rouvrez NVS.";
  }
  // Not reached for the five kinds named above.
  return text;
}

}  // namespace nvs::cloud
