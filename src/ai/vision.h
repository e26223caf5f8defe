#pragma once
// The AI reading of measurement rows off a picture: the image goes to a vision model with a French
// prompt, and its JSON answer becomes preview rows with the model's explanation and warnings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/ai_mapping.h"
#include "ai/groq.h"
#include "core/app_error.h"
#include "core/result.h"

namespace nvs::ai {

inline constexpr std::string_view kVisionModel = "qwen/qwen3.8-27b";
inline constexpr std::string_view kVisionFallbackModel = "qwen/qwen3.6-27b";

struct AiVisionAnalysisRequest {
  std::string file_name;
  std::string image_base64;  // standard Base64, no data: prefix
  std::string mime_type;     // empty means "image/png"
  std::optional<std::string> user_instruction;
};
Result<AiVisionAnalysisRequest, std::string> read_ai_vision_request(Json&& value);

struct AiVisionAnalysis {
  std::vector<AiPreviewRow> rows;
  std::string explanation;
  std::vector<std::string> warnings;
  double confidence = 0;
};
Json write_ai_vision_analysis(const AiVisionAnalysis& analysis);

// The model's answer text read into rows; the error is the reader's description.
Result<AiVisionAnalysis, std::string> read_vision_answer(std::string_view answer);

// Blocking (one chat call, two when the model is withdrawn). `client` is checked first.
Result<AiVisionAnalysis, AppError> analyze_image_with_ai(const Result<GroqClient, GroqError>& client,
                                                         const AiVisionAnalysisRequest& request);

}  // namespace nvs::ai
