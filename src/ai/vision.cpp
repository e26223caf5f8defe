/*
 * Reads weather measurements off a picture by way of a Groq chat exchange. The request, itself
 * read from JSON, supplies the image, which is packed as a data URL beside the prompt; the JSON
 * object cut out of the reply is then parsed strictly into preview rows. Absent temperatures and
 * an empty row list become warnings, while a row or field that its reader refuses fails the whole
 * answer. No state is kept between calls.
 */
#include "ai/vision.h"

#include <cmath>

#include "core/helpers.h"
#include "core/json_read.h"
#include "core/json_strict.h"
#include "core/utf8.h"
#include "ai/file_analysis.h"

namespace nvs::ai {

namespace {

// The key names shown to the model are the ones read_vision_answer looks up, so a key renamed here
// must be renamed there too. A date without its year can pass, since the timestamp is carried on
// as plain text and not parsed at this stage.
constexpr std::string_view kSystemPrompt =
    "Tu es un assistant de vision expert en extraction de données météo depuis des captures d'écran, "
    "graphiques, tableaux et afficheurs de stations météo. Ta tâche : extraire fidèlement toutes les lignes de "
    "mesure visibles dans l'image, sous forme structurée.\n"
    "\n"
    "RÈGLES STRICTES :\n"
    "1. Réponds UNIQUEMENT avec un objet JSON valide de cette forme :\n"
    "{\"rows\": [{\"timestamp\": \"YYYY-MM-DD HH:MM:SS\", \"temperature\": 12.5, \"humidity\": 65.0, "
    "\"pressure\": 1013.2, \"wind_speed\": 15.0, \"rain\": 0.0}], \"explanation\": \"Description courte en "
    "français de ce qui a été extrait\", \"confidence\": 0.90, \"warnings\": []}\n"
    "2. Ne falsifie aucune valeur : un chiffre illisible ou douteux est signalé dans warnings.\n"
    "3. Si l'année manque sur l'image, utilise l'année en cours ou laisse la date sous la forme MM-DD HH:MM.\n"
    "4. Températures en degrés Celsius ; un affichage en Fahrenheit est converti en °C.";

constexpr std::string_view kNoRowsWarning = "Aucune ligne de mesure exploitable n'a été détectée dans l'image.";


Result<std::optional<double>, std::string> opt_number(const Json& row, const char* key) {
  std::optional<double> out;
  JsonRecordReader r(row);
  if (!r.opt_real(key, out)) return err(r.take_error());
  return out;
}

Result<std::optional<std::string>, std::string> opt_string(const Json& row, const char* key) {
  std::optional<std::string> out;
  JsonRecordReader r(row);
  if (!r.opt_text(key, out)) return err(r.take_error());
  return out;
}

}  // namespace

Result<AiVisionAnalysisRequest, std::string> read_ai_vision_request(Json&& value) {
  if (!value.is_object()) return err(invalid_type_text(value, "struct AiVisionAnalysisRequest"));
  AiVisionAnalysisRequest r;
  JsonRecordReader reader(value);
  // The && chain stops at the first field that fails, so the error taken from the reader is about
  // that field and the later ones are not read.
  if (!(reader.text("file_name", r.file_name) && reader.take_text("image_base64", r.image_base64) &&
        reader.text("mime_type", r.mime_type) && reader.opt_text("user_instruction", r.user_instruction)))
    return err(reader.take_error());
  return r;
}

Json write_ai_vision_analysis(const AiVisionAnalysis& a) {
  Json j = Json::object();
  Json rows = Json::array();
  for (const auto& r : a.rows) rows.push_back(write_ai_preview_row(r));
  j["rows"] = std::move(rows);
  j["explanation"] = a.explanation;
  j["warnings"] = a.warnings;
  // JSON has no NaN or infinity, so a confidence that is not finite goes out as null.
  j["confidence"] = std::isfinite(a.confidence) ? Json(a.confidence) : Json(nullptr);
  return j;
}

Result<AiVisionAnalysis, std::string> read_vision_answer(std::string_view answer) {
  auto parsed = parse_json_strict(answer);
  if (!parsed) return err(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return err(invalid_type_text(root, "struct RawVisionOutput"));
  AiVisionAnalysis out;
  // Defaults for an answer that leaves these fields out: `{"rows": []}` gives this explanation,
  // confidence 0.8 and the no-rows warning.
  out.explanation = "Extraction visuelle terminée.";
  out.confidence = 0.8;
  std::optional<std::string> explanation;
  std::optional<double> confidence;
  JsonRecordReader r(root);
  if (!r.opt_text("explanation", explanation) || !r.opt_real("confidence", confidence)) return err(r.take_error());
  if (explanation) out.explanation = std::move(*explanation);
  if (confidence) out.confidence = *confidence;
  if (const auto it = root.find("warnings"); it != root.end()) {
    if (!it->is_array()) return err(invalid_type_text(*it, "a sequence"));
    for (const Json& w : *it) {
      if (!w.is_string()) return err(invalid_type_text(w, "a string"));
      out.warnings.push_back(w.get<std::string>());
    }
  }
  std::vector<std::string> own_warnings;
  if (const auto it = root.find("rows"); it != root.end()) {
    if (!it->is_array()) return err(invalid_type_text(*it, "a sequence"));
    // Counts from 1 and goes up for each entry, so source_line, the "Ligne N" label and the
    // temperature warning name the same row.
    std::uint64_t position = 0;
    for (const Json& raw : *it) {
      ++position;
      if (!raw.is_object()) return err(invalid_type_text(raw, "struct RawVisionRow"));
      std::optional<std::string> timestamp, date, time;
      std::optional<double> temperature, temp;
      AiPreviewRow row;
      NVS_TRY_ASSIGN(timestamp, opt_string(raw, "timestamp"));
      NVS_TRY_ASSIGN(date, opt_string(raw, "date"));
      NVS_TRY_ASSIGN(time, opt_string(raw, "time"));
      NVS_TRY_ASSIGN(temperature, opt_number(raw, "temperature"));
      NVS_TRY_ASSIGN(temp, opt_number(raw, "temp"));
      NVS_TRY_ASSIGN(row.humidity, opt_number(raw, "humidity"));
      NVS_TRY_ASSIGN(row.pressure, opt_number(raw, "pressure"));
      NVS_TRY_ASSIGN(row.wind_speed, opt_number(raw, "wind_speed"));
      NVS_TRY_ASSIGN(row.rain, opt_number(raw, "rain"));
      row.source_line = position;
      // A full timestamp wins, then date and time together: "2024-01-05" and "07:00" give
      // "2024-01-05 07:00". A date without a time is not enough, so the third row would then be
      // labelled "Ligne 3".
      if (timestamp) row.raw_timestamp = std::move(*timestamp);
      else if (date && time) row.raw_timestamp = *date + " " + *time;
      else row.raw_timestamp = "Ligne " + to_decimal(position);
      // `temp` is a second accepted spelling, used only when `temperature` has no value.
      row.temperature = temperature ? temperature : temp;
      // A row without a temperature stays empty rather than reading 0 °C.
      if (!row.temperature) own_warnings.push_back("Ligne " + to_decimal(position) + " : température absente");
      out.rows.push_back(std::move(row));
    }
  }
  // Warnings raised here follow the model's own, and the no-rows notice comes last.
  for (auto& w : own_warnings) out.warnings.push_back(std::move(w));
  if (out.rows.empty()) out.warnings.emplace_back(kNoRowsWarning);
  return out;
}

Result<AiVisionAnalysis, AppError> analyze_image_with_ai(const Result<GroqClient, GroqError>& client,
                                                         const AiVisionAnalysisRequest& request) {
  if (!client) return err(groq_app_error(client.error()));
  // Trimming comes before the empty test, so a text of blanks counts as no image and stray line
  // ends at either side stay out of the data URL.
  const std::string_view image = utf8::trim(request.image_base64);
  if (image.empty()) return err(AppError::other("Aucune image fournie."));
  const std::string media = request.mime_type.empty() ? std::string("image/png") : request.mime_type;
  std::string address = "data:" + media + ";base64,";
  address.append(image);
  std::string user_text = "Analyse cette image (" + request.file_name + ") et extrait les relevés météo.";
  if (request.user_instruction) {
    const std::string_view instruction = utf8::trim(*request.user_instruction);
    if (!instruction.empty()) {
      user_text += "\nConsigne additionnelle : ";
      user_text.append(instruction);
    }
  }
  ChatRequest chat;
  chat.model = std::string(kVisionModel);
  chat.messages = {{"system", std::string(kSystemPrompt)},
                   {"user", std::vector<ContentPart>{{ContentPart::Kind::Text, std::move(user_text)},
                                                     {ContentPart::Kind::ImageUrl, std::move(address)}}}};
  chat.max_tokens = 2500;
  chat.temperature = 0.1f;
  // JSON mode expects the messages to ask for JSON, which the system prompt does.
  chat.response_format = "json_object";
  auto reply = groq_chat(*client, chat);
  if (!reply) {
    const GroqError& e = reply.error();
    // `e` refers into `reply`, so the verdict is settled here, before the second call overwrites
    // that object. A 404 is enough by itself; a 400 counts only when its text says
    // "decommissioned" or "not found", so a request refused for another reason is not sent twice.
    const bool withdrawn = e.kind == GroqErrorKind::Http &&
                           (e.status == 404 || (e.status == 400 && (e.text.find("decommissioned") != std::string::npos ||
                                                                     e.text.find("not found") != std::string::npos)));
    if (withdrawn) {
      // Only the model name changes; the same prompt, image and limits are sent again.
      chat.model = std::string(kVisionFallbackModel);
      reply = groq_chat(*client, chat);
    }
  }
  // Catches both a first failure that was not retried and a failure of the fallback model.
  if (!reply) {
    const GroqError& e = reply.error();
    if (e.kind == GroqErrorKind::Auth) return err(AppError::other("Clé API Groq refusée : " + e.text));
    if (e.kind == GroqErrorKind::Quota) return err(AppError::other(fmt_groq_error(e)));
    return err(AppError::other("Erreur d'analyse Vision IA : " + fmt_groq_error(e)));
  }
  // When the answer cannot be read, the error quotes the model's whole reply after the reader's
  // complaint.
  auto analysis = read_vision_answer(extract_json_object(reply->text));
  if (!analysis)
    return err(AppError::other("Réponse Vision IA non conforme : " + analysis.error() + "\nTexte brut : " + reply->text));
  return std::move(*analysis);
}

}  // namespace nvs::ai
