/*
 * Checks the French sentence, the debug form and the cause chain of the error values built by the
 * AppError factories. Component errors bring a finished text that display() hands back untouched,
 * while database, file and not-found errors set a detail inside a fixed sentence. A system error
 * number goes through io_error_from_errno(), which joins a description and the number, and then
 * through AppError::io(), which wraps the result unless the disk is full. Texts are compared
 * whole, so any change of wording, accent or punctuation must be made here too.
 */
#include "core/app_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace nvs {
namespace {

// The cases that AppError::component() must keep as given. The loop below covers just what is
// listed, so a new component case needs its entry here to be checked.
const AppErrorCase kComponentCases[] = {
    AppErrorCase::Validation, AppErrorCase::Import,      AppErrorCase::Infoclimat,
    AppErrorCase::Groq,       AppErrorCase::Romma,       AppErrorCase::RommaApi,
    AppErrorCase::Serial,     AppErrorCase::ManualEntry, AppErrorCase::Tile,
};

TEST(AppError, ComponentCasesShowTheComponentTextAlone) {
  const std::string text = "Le nom du projet ne peut pas être vide.";
  for (const auto which : kComponentCases) {
    // The second member reaches debug() only: the sentence goes to display() and to the cause, the
    // short tag between the parentheses of the debug form.
    const AppError e = AppError::component(which, ComponentError{text, "EmptyProjectName", nullptr});
    EXPECT_EQ(e.which(), which);
    EXPECT_EQ(e.display(), text) << app_error_case_name(which);
    EXPECT_EQ(fmt_app_error(e), text);
    const auto cause = app_error_cause(e);
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->text, text);
    EXPECT_EQ(cause->cause, nullptr);
    EXPECT_EQ(e.debug(), std::string(app_error_case_name(which)) + "(EmptyProjectName)");
  }
}

TEST(AppError, SentencesOfTheOwnCases) {
  struct Case {
    AppError error;
    std::string text;
  };
  // Adjacent literals join into one string, so the breaks inside a sentence add nothing to it. The
  // last two rows show that other() adds no wording of its own, even around an empty text.
  const std::vector<Case> cases = {
      {AppError::database("database is locked"),
       "La base de données a refusé l'opération (détail : database is locked). Réessayez ; si le message "
       "revient, "
       "fermez puis rouvrez NVS."},
      {AppError::io(io_error_text("disque plein")),
       "Fichier inaccessible (disque plein). Vérifiez qu'il existe, qu'il n'est pas ouvert dans un autre "
       "logiciel "
       "(Excel…) et que le dossier est accessible."},
      {AppError::not_found(NotFoundKind::Projet, "p-1"),
       "Projet introuvable (identifiant p-1) : il a peut-être été supprimé entre-temps. Rechargez la liste "
       "et "
       "réessayez."},
      {AppError::not_found(NotFoundKind::Point, "abc"),
       "Point introuvable (identifiant abc) : il a peut-être été supprimé entre-temps. Rechargez la liste et "
       "réessayez."},
      {AppError::not_found(NotFoundKind::Serie, "s9"),
       "Série introuvable (identifiant s9) : il a peut-être été supprimé entre-temps. Rechargez la liste et "
       "réessayez."},
      {AppError::not_found(NotFoundKind::Mesure, "42"),
       "Mesure introuvable (identifiant 42) : il a peut-être été supprimé entre-temps. Rechargez la liste et "
       "réessayez."},
      {AppError::other("Adresse non autorisée : http://exemple.test/"),
       "Adresse non autorisée : http://exemple.test/"},
      {AppError::other(""), ""},
  };
  // The debug form identifies a failing row, which its displayed text could not do for the empty
  // one.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(AppError, IoFromTheSystemQuotesDescriptionAndNumber) {
  // ENOENT is 2, hence the literal number below. The description with its number is already in
  // parentheses when the file sentence wraps it, so the parentheses nest; the cause keeps the
  // inner part alone.
  const AppError e = AppError::io(io_error_from_errno(ENOENT));
  EXPECT_EQ(e.display(),
            "Fichier inaccessible (le dossier ou le fichier n'existe pas (erreur système 2)). Vérifiez qu'il "
            "existe, "
            "qu'il n'est pas ouvert dans un autre logiciel (Excel…) et que le dossier est accessible.");
  const auto cause = e.cause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->text, "le dossier ou le fichier n'existe pas (erreur système 2)");
}

TEST(IoError, SystemFailuresAreDescribedInFrenchWithTheirNumber) {
  const std::string generic = "le système a refusé l'opération";
  for (const int code :
       {ENOENT,       EACCES, EPERM, ENOSPC, EDQUOT, EROFS, EEXIST, ENOTDIR, EISDIR, ENOTEMPTY,
        ENAMETOOLONG, ELOOP,  EBUSY, EFBIG,  EMFILE, EIO,   EXDEV,  ENOMEM,  EINVAL, ETIMEDOUT}) {
    const std::string description(errno_description(code));
    // Each listed code needs a wording of its own: falling back to the generic one is a failure
    // here, and so is letting the platform's message through.
    EXPECT_NE(description, generic) << code;
    EXPECT_EQ(description.find(std::system_category().message(code)), std::string::npos) << code;
    EXPECT_EQ(io_error_from_errno(code).message,
              description + " (erreur système " + std::to_string(code) + ")");
    // The cast lets every code, even one without a named std::errc enumerator such as EDQUOT, take
    // the std::error_code route, which must give the same text as the errno route.
    EXPECT_EQ(io_error_from(std::make_error_code(static_cast<std::errc>(code))).message,
              io_error_from_errno(code).message);
  }
  // ECHILD has no wording of its own, so the generic description is used and the number still
  // tells which failure it was.
  EXPECT_EQ(io_error_from_errno(ECHILD).message,
            generic + " (erreur système " + std::to_string(ECHILD) + ")");
}

TEST(AppError, AFullDiskIsToldAsSuchWithTheWayOn) {
  const std::string full(kDiskFullText);
  EXPECT_EQ(full, "Le disque est plein : libérez de la place puis recommencez (rien n'a été enregistré).");
  EXPECT_EQ(AppError::io(io_error_from_errno(ENOSPC)).display(), full);
  EXPECT_EQ(AppError::io(io_error_from_errno(EDQUOT)).display(), full);
  // A database error is marked as a full disk by the second argument; for a file error the number
  // is enough, and an exceeded quota (EDQUOT) counts as full.
  EXPECT_EQ(AppError::database("database or disk is full", true).display(), full);
  // The cause keeps the detail for diagnostics; an error of another kind keeps its own sentence.
  EXPECT_EQ(AppError::database("database or disk is full", true).cause()->text, "database or disk is full");
  EXPECT_NE(AppError::database("database is locked").display(), full);
  // A read-only file system also prevents writing, but freeing space would not help, so it keeps
  // the file sentence.
  EXPECT_NE(AppError::io(io_error_from_errno(EROFS)).display(), full);
}

TEST(AppError, CauseChainOfATileIoFailure) {
  const IoError io = io_error_from_errno(EACCES);
  // The tile text already includes the file message, so display() needs no walk down the chain.
  // The chain has two links: the tile error, then the file error it holds through a shared
  // pointer.
  const ComponentError tile{"Tuile inaccessible : " + io.message, "Io(Permission denied)",
                            std::make_shared<const ErrorValue>(io_error_value(io))};
  const AppError e = AppError::component(AppErrorCase::Tile, tile);
  EXPECT_EQ(e.display(), tile.text);
  const auto cause = e.cause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->text, tile.text);
  ASSERT_NE(cause->cause, nullptr);
  EXPECT_EQ(cause->cause->text, io_error_from_errno(EACCES).message);
  EXPECT_EQ(cause->cause->cause, nullptr);
}

TEST(AppError, NotFoundAndOtherHaveNoCause) {
  EXPECT_FALSE(AppError::not_found(NotFoundKind::Point, "1").cause().has_value());
  EXPECT_FALSE(AppError::other("x").cause().has_value());
  EXPECT_TRUE(AppError::database("busy").cause().has_value());
}

TEST(AppError, ComponentConstructorKeepsOnlyComponentCases) {
  // Database is no component case, so the factory turns it into Other and the text survives
  // without the database sentence around it.
  const AppError e = AppError::component(AppErrorCase::Database, ComponentError{"texte", "X", nullptr});
  EXPECT_EQ(e.which(), AppErrorCase::Other);
  EXPECT_EQ(e.display(), "texte");
}

TEST(AppError, DebugFormNamesTheCase) {
  // The kind appears under its French label, and quotes inside a text are escaped as in a C
  // string.
  EXPECT_EQ(AppError::not_found(NotFoundKind::Serie, "7").debug(), "NotFound(\"Série\", \"7\")");
  EXPECT_EQ(AppError::other("a \"b\"").debug(), "Other(\"a \\\"b\\\"\")");
  EXPECT_EQ(AppError::database("locked").debug(), "Database(\"locked\")");
}

}  // namespace
}  // namespace nvs
