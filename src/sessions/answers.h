// The user's answers to what the agent asked: a permission request (VelkaManager::
// permission_respond) and a question part (VelkaManager::question_respond), both in
// velka/answers.cpp, with the rules that turn a question part's answers into what the agent gets.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sorvanti/jsonkit.h"
#include "sorvanti/result.h"

namespace sorvanti::velka {

class VelkaStore;

// One answer of the user to a question part.
struct QuestionAnswerInput {
  std::uint64_t question_index = 0;
  std::vector<std::string> selected_options;
  std::optional<std::string> custom_input;
};
sv::jsonkit::Error read_value(sv::jsonkit::Ctx& ctx, const nlohmann::json& v, QuestionAnswerInput& out);

// The answers the agent gets for a question part's state: each question's header to its answer,
// a list for a multiple-choice question (the chosen options, then the trimmed custom input), else
// one text (the trimmed custom input, else the first chosen option). Errors: "Part state is
// missing", "Questions field is missing in state", "Failed to parse questions: {}", "Invalid
// question index: {}", "Empty answer for question: {}".
sv::Result<std::map<std::string, nlohmann::json>> question_answers(const std::optional<nlohmann::json>& state,
                                                                    const std::vector<QuestionAnswerInput>& answers);

// The answers as the part keeps them: [{customInput, questionIndex, selectedOptions}].
nlohmann::json stored_answers(const std::vector<QuestionAnswerInput>& answers);

// At start-up no connection holds any request yet: permission records still "pending" from an
// earlier run can no longer be answered and become "expired". Answers how many changed.
std::size_t expire_stale_permissions(VelkaStore& store);

}  // namespace sorvanti::velka
