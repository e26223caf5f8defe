/*
 * Turns the opening lines of a weather file into a column mapping by asking the chat model, then
 * tries that mapping on the full content. The request is read from JSON, a sample of at most
 * kSampleLines lines is placed in the user message beside the fixed system prompt, and the JSON
 * object cut from the answer goes through the strict parser and the mapping reader. The preview
 * built from that mapping becomes the result. Nothing is kept between calls, and the first step
 * that fails ends the analysis with a French text for the user.
 */
#include "ai/file_analysis.h"

#include <algorithm>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "import/parsing.h"

namespace nvs::ai {

namespace {

// The keys of the sample object must keep the spelling of the AiFileMapping members, since the
// answer is handed to read_ai_file_mapping as it comes. A key renamed here alone would be ignored
// by that reader as unknown.
constexpr std::string_view kSystemPrompt =
    "Tu es un analyseur expert de fichiers météo (CSV, TSV, JSON, TXT). Ta tâche est d'analyser l'échantillon "
    "fourni et de trouver la structure exacte qui permet de faire correspondre les données avec :\n"
    "- la date / l'horodatage (colonne ou champ timestamp/date/time) ;\n"
    "- la température en °C (colonne ou champ temperature) ;\n"
    "- l'humidité relative en % (optionnel) ;\n"
    "- la pression atmosphérique en hPa (optionnel) ;\n"
    "- la vitesse du vent en km/h (optionnel) ;\n"
    "- les précipitations / la pluie en mm (optionnel).\n"
    "\n"
    "RÈGLES STRICTES :\n"
    "1. Réponds UNIQUEMENT avec un objet JSON valide, sans aucun autre texte ni markdown autour du JSON.\n"
    "2. Les index de colonnes commencent à 0 (la première colonne est 0).\n"
    "3. Si la date et l'heure sont dans deux colonnes séparées, indique datetime_column pour la date et "
    "time_column pour l'heure ; si elles sont ensemble, time_column doit valoir null.\n"
    "4. Identifie le vrai séparateur parmi \",\" , \";\" , \"TAB\" et \"|\" ainsi que le nombre de lignes "
    "d'en-tête à ignorer.\n"
    "5. Pour un fichier JSON, renseigne json_records_path (par exemple \"data\", \"records\", ou vide pour la "
    "racine), json_time_field, json_temp_field et json_humidity_field.\n"
    "6. Rédige dans le champ \"explanation\" une explication courte, claire et factuelle en français (deux "
    "phrases au maximum).\n"
    "\n"
    "FORMAT DU JSON ATTENDU :\n"
    "{\n"
    "  \"file_type\": \"csv\",\n"
    "  \"delimiter\": \";\",\n"
    "  \"skip_lines\": 0,\n"
    "  \"has_header\": true,\n"
    "  \"datetime_column\": 0,\n"
    "  \"time_column\": null,\n"
    "  \"temperature_column\": 1,\n"
    "  \"humidity_column\": 2,\n"
    "  \"pressure_column\": null,\n"
    "  \"wind_speed_column\": null,\n"
    "  \"rain_column\": null,\n"
    "  \"json_records_path\": null,\n"
    "  \"json_time_field\": null,\n"
    "  \"json_temp_field\": null,\n"
    "  \"json_humidity_field\": null,\n"
    "  \"explanation\": \"Fichier CSV délimité par des points-virgules...\",\n"
    "  \"confidence\": 0.95\n"
    "}";

AppError other(std::string text) { return AppError::other(std::move(text)); }

}  // namespace

Result<AiFileAnalysisRequest, std::string> read_ai_file_analysis_request(Json&& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "struct AiFileAnalysisRequest"));
  AiFileAnalysisRequest r;
  JsonRecordReader reader(value);
  // The && chain stops at the first member that fails, so the error taken from the reader is the
  // one for that member.
  if (!(reader.text("file_name", r.file_name) && reader.take_text("content", r.content) &&
        reader.opt_text("user_instruction", r.user_instruction)))
    return err(reader.take_error());
  return r;
}

// The result is a view into `answer`, so the answer must outlive it. For `Voici : {"a":1} fin` it
// gives `{"a":1}`. Without a usable pair of braces the trimmed text comes back whole, and the JSON
// parser is left to raise the error.
std::string_view extract_json_object(std::string_view answer) {
  const std::string_view t = utf8::trim(answer);
  const std::size_t first = t.find('{');
  const std::size_t last = t.rfind('}');
  // The test on `last` against npos matters: npos is greater than any position, so an opening
  // brace without a closing one would otherwise pass `last > first`. That last comparison rejects
  // text such as `} {`.
  if (first != std::string_view::npos && last != std::string_view::npos && last > first)
    return t.substr(first, last - first + 1);
  return t;
}

// `total_lines` counts the whole file while `sample` holds its head, so the model can be told of
// 5000 lines and see 40.
std::string file_analysis_user_message(const AiFileAnalysisRequest& request, std::size_t total_lines,
                                       std::string_view sample) {
  std::string m = "Nom du fichier : " + request.file_name + "\nNombre total de lignes : " + to_decimal(total_lines) +
                  "\n\nÉchantillon du contenu :\n`\n";
  m.append(sample);
  m += "\n`\n";
  if (request.user_instruction) {
    const std::string_view instruction = utf8::trim(*request.user_instruction);
    // An instruction made of blanks alone is treated like an absent one, so no empty heading
    // reaches the model.
    if (!instruction.empty()) {
      m += "\nConsigne spécifique de l'utilisateur :\n";
      m.append(instruction);
      m += "\n";
    }
  }
  return m;
}

// Runs the checks that need no network first: the client, then the blank file. The chat call
// follows, then the parsing of its answer, then the preview. `client` carries its own failure so
// that a missing key is reported here in the form groq_app_error gives it.
Result<AiFileAnalysis, AppError> analyze_file_with_ai(const Result<GroqClient, GroqError>& client,
                                                      const AiFileAnalysisRequest& request) {
  if (!client) return err(groq_app_error(client.error()));
  const std::string_view text = request.content;
  // The same head serves the blank check, the line count and the sample, and must come from this
  // `text`.
  const import::TextHead head = import::list_head(text, kSampleLines);
  if (import::all_blank(text, head)) return err(other("Le fichier est vide."));
  const std::size_t total_lines = import::count_lines(text, head);
  std::string sample;
  for (std::size_t i = 0; i < head.lines.size(); ++i) {
    // The separator goes before each line but the first, so the sample has no trailing newline;
    // the message builder adds its own before the closing backtick.
    if (i > 0) sample += '\n';
    sample.append(head.lines[i]);
  }
  ChatRequest chat;
  chat.model = std::string(kFileAnalysisModel);
  chat.messages = {{"system", std::string(kSystemPrompt)},
                   {"user", file_analysis_user_message(request, total_lines, sample)}};
  // The model's reasoning draws on this output budget as well as the answer does, hence the low
  // effort set below: a budget spent on reasoning comes back as ReponseVide.
  chat.max_tokens = 2000;
  chat.temperature = 0.1f;
  chat.reasoning_effort = "low";
  chat.response_format = "json_object";
  auto reply = groq_chat(*client, chat);
  if (!reply) {
    const GroqError& e = reply.error();
    // Missing and refused keys use the bare `e.text` under a short heading of their own, which
    // leaves out the longer advice of fmt_groq_error. The quota text is already a full sentence
    // and gets no prefix.
    switch (e.kind) {
      case GroqErrorKind::CleIntrouvable:
        return err(other("Clé API Groq manquante pour l'assistant IA.\n" + e.text));
      case GroqErrorKind::Auth:
        return err(other("Clé API Groq refusée : " + e.text));
      case GroqErrorKind::Quota:
        return err(other(fmt_groq_error(e)));
      default:
        return err(other("Erreur d'analyse IA : " + fmt_groq_error(e)));
    }
  }
  // groq_chat adds a bracketed note to an answer cut by the token limit. That note holds no brace,
  // so whenever a brace pair is found the slice leaves it out.
  auto parsed = parse_json_strict(extract_json_object(reply->text));
  // A syntax error and a wrong or missing field end up in the same Result, so a single message
  // below covers both and quotes the raw answer.
  Result<AiFileMapping, std::string> mapping = parsed ? read_ai_file_mapping(*parsed)
                                                      : Result<AiFileMapping, std::string>(err(parsed.error()));
  if (!mapping)
    return err(other("Réponse JSON de l'IA non conforme : " + mapping.error() + "\nTexte brut reçu : " + reply->text));
  AiMappingPreview preview;
  // The mapping is applied to the whole text, not to the sample, so lines the model has not seen
  // can still produce warnings. A mapping that cannot be applied returns its AppError from here.
  NVS_TRY_ASSIGN(preview, preview_ai_mapping(text, *mapping, kAnalysisPreviewRows));
  // The mapping is moved out last because the preview above still reads it.
  return file_analysis(std::move(*mapping), total_lines, std::move(preview));
}

}  // namespace nvs::ai
