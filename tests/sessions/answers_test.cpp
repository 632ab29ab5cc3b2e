// The rules that turn the user's answers to a question part into what the agent gets.
#include <gtest/gtest.h>

#include "sessions/answers.h"

using namespace sorvanti::velka;
using json = nlohmann::json;

namespace {

// Runs question_answers over a table of cases and checks either the accepted map, keyed by
// question header, or the exact refusal text; stored_answers is checked on its own at the end. The
// cases that have questions share this state, where index 0 takes one choice and index 1 several,
// so the index in an answer decides which rule applies.
const json kState = {
    {"questions",
     {{{"header", "Colour"}, {"multiSelect", false}, {"question", "?"}},
      {{"header", "Sizes"}, {"multiSelect", true}, {"question", "?"}}}}};

// A non-empty error makes the case a refusal; expected is then null and is not compared.
struct AnswerCase {
  const char* name;
  std::optional<json> state;
  std::vector<QuestionAnswerInput> answers;
  json expected;       // the answer map, when it is accepted
  std::string error;   // else the refusal
};

// Blank input counts as none: at index 0, options red and blue with two spaces give red, the first
// option, while no options with one space is refused. Real input replaces the option there, but at
// index 1 it is added after the options.
std::vector<AnswerCase> answer_cases() {
  return {
      {"OneOptionChosen", kState, {{0, {"red"}, std::nullopt}}, {{"Colour", "red"}}, ""},
      {"CustomInputWinsOverAnOptionAndIsTrimmed", kState, {{0, {"red"}, "\u00a0 teal \n"}}, {{"Colour", "teal"}}, ""},
      {"BlankCustomInputFallsBackToTheOption", kState, {{0, {"red", "blue"}, "  "}}, {{"Colour", "red"}}, ""},
      {"MultipleChoiceListsOptionsThenInput", kState, {{1, {"S", "M"}, " XL "}}, {{"Sizes", {"S", "M", "XL"}}}, ""},
      {"EmptySingleAnswerIsRefused", kState, {{0, {}, " "}}, nullptr, "Empty answer for question: Colour"},
      {"EmptyMultipleAnswerIsRefused", kState, {{1, {}, std::nullopt}}, nullptr, "Empty answer for question: Sizes"},
      {"AnIndexPastTheQuestionsIsRefused", kState, {{2, {"x"}, std::nullopt}}, nullptr, "Invalid question index: 2"},
      {"NoStateIsRefused", std::nullopt, {}, nullptr, "Part state is missing"},
      {"NoQuestionsAreRefused", json::object(), {}, nullptr, "Questions field is missing in state"},
      {"QuestionsThatAreNoListAreRefused", json{{"questions", 5}}, {}, nullptr,
       "Failed to parse questions: invalid type: integer `5`, expected a sequence"},
  };
}

class QuestionAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(QuestionAnswers, FollowTheQuestionsKind) {
  const auto& c = GetParam();
  auto got = question_answers(c.state, c.answers);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(json(*got), c.expected);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

// The case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Answers, QuestionAnswers, ::testing::ValuesIn(answer_cases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Nothing is trimmed, reordered or refused here: " XL " keeps its spaces, and the empty answer
// that question_answers would refuse is stored with a null input.
TEST(QuestionAnswersStored, KeepTheAnswersAsGiven) {
  EXPECT_EQ(stored_answers({{1, {"S"}, " XL "}, {0, {}, std::nullopt}}),
            json::parse(R"([{"customInput":" XL ","questionIndex":1,"selectedOptions":["S"]},
                            {"customInput":null,"questionIndex":0,"selectedOptions":[]}])"));
}

}  // namespace
