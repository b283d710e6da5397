/*
 * Tests the JSON value helpers used by the command handlers. to_number and to_integer accept
 * numbers, booleans and numeric text, and throw std::invalid_argument for everything else. to_text
 * renders any JSON value as a string, with null giving an empty one. has_control_characters flags
 * embedded control bytes, including NUL. member returns null for a non-object and a pointer for a
 * key that is present but null.
 */
#include "server/command_values.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using nlohmann::json;

TEST(CommandValues, NumbersFromJsonAndText) {
    struct Case {
        json value;
        std::optional<double> number;  // nothing: throws
        // An empty integer means to_integer must throw. Text with a fraction or exponent, and the
        // double 1e300, are refused even where to_number accepts them, while the number -3.9
        // truncates toward zero to -3.
        std::optional<std::int64_t> integer;
    };
    const std::vector<Case> cases = {
        {12, 12.0, 12},
        {-3.9, -3.9, -3},
        {true, 1.0, 1},
        {" 42 ", 42.0, 42},
        {"+7", 7.0, 7},
        {"+-7", std::nullopt, std::nullopt},
        {"1.5", 1.5, std::nullopt},
        {"1e3", 1000.0, std::nullopt},
        {"abc", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"12abc", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
        {json::array({1}), std::nullopt, std::nullopt},
        {json::object(), std::nullopt, std::nullopt},
        {1e300, 1e300, std::nullopt},
        {std::string(100000, '9'), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // The dump is cut to 40 characters so that the 100000-digit case does not flood the trace.
        SCOPED_TRACE(c.value.dump().substr(0, 40));
        if (c.number) {
            EXPECT_DOUBLE_EQ(to_number(c.value), *c.number);
        } else {
            EXPECT_THROW((void)to_number(c.value), std::invalid_argument);
        }
        if (c.integer) {
            EXPECT_EQ(to_integer(c.value), *c.integer);
        } else {
            EXPECT_THROW((void)to_integer(c.value), std::invalid_argument);
        }
    }
}

TEST(CommandValues, TextAndControlCharacters) {
    EXPECT_EQ(to_text("KSEA"), "KSEA");
    EXPECT_EQ(to_text(123), "123");
    EXPECT_EQ(to_text(nullptr), "");
    EXPECT_EQ(to_text(json::array({1, "a"})), R"([1,"a"])");
    EXPECT_TRUE(has_control_characters("a\nb"));
    EXPECT_TRUE(has_control_characters(std::string("a\0b", 3)));
    EXPECT_FALSE(has_control_characters("EDDF \xC3\xA9"));
    EXPECT_EQ(member(json::array(), "x"), nullptr);
    const json message{{"x", nullptr}};
    ASSERT_NE(member(message, "x"), nullptr);
    EXPECT_TRUE(member(message, "x")->is_null());
}

}  // namespace
}  // namespace korvane
