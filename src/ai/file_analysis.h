#pragma once
// The AI reading of an unfamiliar file's structure: a sample of its first lines goes to the chat
// model, whose answer is a column mapping applied at once to the whole file for a preview.

#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_mapping.h"
#include "ai/groq.h"
#include "core/app_error.h"
#include "core/result.h"

namespace nvs::ai {

inline constexpr std::string_view kFileAnalysisModel = "openai/gpt-oss-20b";
inline constexpr std::size_t kSampleLines = 40;
inline constexpr std::size_t kAnalysisPreviewRows = 10;

struct AiFileAnalysisRequest {
  std::string file_name;
  std::string content;
  std::optional<std::string> user_instruction;
};
Result<AiFileAnalysisRequest, std::string> read_ai_file_analysis_request(Json&& value);

// The trimmed text, or its slice from the first '{' through the last '}' when that comes after.
std::string_view extract_json_object(std::string_view answer);

// The user message: file name, line count, the sample between backtick lines, the instruction.
std::string file_analysis_user_message(const AiFileAnalysisRequest& request, std::size_t total_lines,
                                       std::string_view sample);

// Blocking (one chat call). `client` is the outcome of building the Groq client, checked first.
Result<AiFileAnalysis, AppError> analyze_file_with_ai(const Result<GroqClient, GroqError>& client,
                                                      const AiFileAnalysisRequest& request);

}  // namespace nvs::ai
