#pragma once
// The analysis agent's texts: its system prompt, the block describing the selected points one by
// one with their statistics, and the aggregate block of a large project.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/stats.h"
#include "store/queries.h"
#include "store/records.h"

namespace nvs::ai {

// What the agent gathers about one point.
struct AgentPointData {
  store::Point point;
  analysis::SeriesStats stats;
  std::uint64_t series_count = 0;
  std::uint64_t manual_series_count = 0;  // series of source type ManualEntry
};

// The fixed format instructions, the system prompt's second piece.
std::string_view agent_format_instructions();
// The fixed text, then the user's name line when a name is given (non-blank).
std::string build_agent_system_prompt(const std::optional<std::string>& user_name);
// The user message for up to 15 points, ending with "DEMANDE :" and the instruction.
std::string build_agent_points_block(const std::vector<AgentPointData>& points, std::string_view instruction);
// The user message of a project of 16 points or more, its instruction included.
std::string build_agent_project_block(const std::vector<store::Point>& points,
                                      const std::vector<store::PointCoverage>& coverage, std::int64_t current_month);

}  // namespace nvs::ai
