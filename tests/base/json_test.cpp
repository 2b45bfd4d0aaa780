/*
 * Fixes the behaviour of the JSON code: its canonical text and fingerprint, what the parser
 * refuses, and the limits on depth, repeated keys and memory. In the storage form canonicalText
 * writes a value with sorted keys and fingerprint is the SHA-256 of that text, so equal content
 * gives equal digests whatever the insertion order. The storage and publication forms refuse bad
 * values with different messages, and some values pass canonicalValue in the storage form but fail
 * once they are written. Parse failures carry a message supplied by the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/json.h"
#include "app/base/sha256.h"
#include "tests/support/failures.h"

namespace hvl {
namespace {

TEST(CanonicalText, WritesNumbersInShortestRoundTripForm) {
  struct Case {
    Json value;
    const char* text;
  };
  // A real keeps its .0, so 2.0 cannot be mistaken for the integer 2. Exponents start at 1e21
  // upwards and below 0.000001 downwards. The integer 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so it would come out changed if integers were written by way of a double.
  const Case cases[] = {
      {Json(2.0), "2.0"},
      {Json(-2.0), "-2.0"},
      {Json(0.0), "0.0"},
      {Json(0.5), "0.5"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000.0"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.000001), "0.000001"},
      {Json(-1.25e-7), "-1.25e-7"},
      {Json(123.456), "123.456"},
      {Json(0.1), "0.1"},
      {Json(2.5e+300), "2.5e+300"},
      {Json(-17), "-17"},
      {Json(0), "0"},
      {Json(int64_t(9007199254740993)), "9007199254740993"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalText(c.value, CanonicalForm::storage), c.text) << c.text;
}

TEST(CanonicalText, EscapesOnlyWhatJsonRequires) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += char(c);
  // Five control characters have short escapes, and the other 27 are written as four hex digits in
  // lower case.
  EXPECT_EQ(jsonText(Json(controls)),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  EXPECT_EQ(jsonText(Json("a\"b\\c/d")), "\"a\\\"b\\\\c/d\"");
  // Letters outside ASCII, the emoji and even the DEL character go out unescaped.
  EXPECT_EQ(jsonText(Json("Äpfel ✓ 🌱 \x7f")), "\"Äpfel ✓ 🌱 \x7f\"");
}

TEST(CanonicalText, SortsKeysByUtf16CodeUnitsAtEveryLevel) {
  Json value = Json::parse(R"({"b":1,"a":[{"z":1,"y":2}],"B":{"d":1,"c":2}})");
  // Capital B sorts before small a by code unit, and the object inside the array is sorted as
  // well.
  EXPECT_EQ(canonicalText(value, CanonicalForm::storage), R"({"B":{"c":2,"d":1},"a":[{"y":2,"z":1}],"b":1})");
  // U+1F331 is a surrogate pair (D83C DF31) and sorts before U+E000..U+FFFF in
  // UTF-16, though after them in code point order.
  Json pair = Json::object();
  pair["\xef\xbf\xbd"] = 1;  // U+FFFD
  pair["\xee\x80\x80"] = 2;  // U+E000
  pair["🌱"] = 3;
  EXPECT_EQ(canonicalText(pair, CanonicalForm::publication), "{\"🌱\":3,\"\xee\x80\x80\":2,\"\xef\xbf\xbd\":1}");
}

TEST(CanonicalText, InsertionOrderDoesNotChangeTheFingerprint) {
  Json a = Json::object(), b = Json::object();
  a["plants"] = 1;
  a["photos"] = Json::array({3, 2});
  b["photos"] = Json::array({3, 2});
  b["plants"] = 1;
  EXPECT_EQ(fingerprint(a, CanonicalForm::storage), fingerprint(b, CanonicalForm::storage));
  EXPECT_EQ(fingerprint(a, CanonicalForm::storage), sha256Hex(R"({"photos":[3,2],"plants":1})"));
  // Ordinary text keeps the insertion order, so it differs between the two and must not be used
  // for comparing content.
  EXPECT_NE(jsonText(a), jsonText(b));
}

TEST(CanonicalText, FormsRefuseDifferentInputs) {
  Json nan = Json::object();
  nan["x"] = std::numeric_limits<double>::quiet_NaN();
  Json inf = Json::array({std::numeric_limits<double>::infinity()});
  for (const Json* value : {&nan, &inf}) {
    try {
      canonicalValue(*value, CanonicalForm::publication);
      FAIL() << "publication form accepted a non-finite real";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.message(), "Unsupported JSON value");
    }
    // The storage form accepts the value; only writing it fails.
    EXPECT_NO_THROW(canonicalValue(*value, CanonicalForm::storage));
    EXPECT_THROW(canonicalText(*value, CanonicalForm::storage), Failure);
  }
  Json binary = Json::binary({1, 2});
  // Byte strings have no JSON notation. As with the non-finite numbers, the publication form
  // refuses them at once and the storage form only when writing.
  EXPECT_THROW(canonicalValue(binary, CanonicalForm::publication), FormatError);
  EXPECT_NO_THROW(canonicalValue(binary, CanonicalForm::storage));
  EXPECT_THROW(canonicalText(binary, CanonicalForm::storage), Failure);
}

TEST(ParseJson, MalformedTextIsAFormatError) {
  EXPECT_EQ(parseJson(R"({"a":[1,2.5]})")["a"][1].get<double>(), 2.5);
  try {
    parseJson("{\"a\":", "Invalid manifest.");
    FAIL();
  } catch (const FormatError& e) {
    // The second argument of parseJson becomes the text of the failure, in place of any detail
    // from the parser.
    EXPECT_EQ(e.display(), "FormatException: Invalid manifest.");
  }
}

// Arrays and objects alternating, `levels` deep, built without recursion.
Json nested(int levels) {
  Json value = "leaf";
  // Builds from the inside out: nested(2) is an object whose k holds an array with the leaf.
  // Moving the value into each new layer avoids copying the whole depth again.
  for (int i = 0; i < levels; ++i) {
    Json outer = i % 2 ? Json::object() : Json::array();
    if (outer.is_object())
      outer["k"] = std::move(value);
    else
      outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST(JsonDepth, ParsingRefusesDeepTextsWithTheCallersMessage) {
  struct Case {
    int levels;
    bool accepted;
  };
  // The limit itself is accepted and one level more is not. The very deep texts show that the
  // parser gives a normal failure where unbounded recursion could run out of stack.
  for (const Case& c :
       {Case{kMaxJsonDepth, true}, Case{kMaxJsonDepth + 1, false}, Case{30000, false}, Case{1000000, false}}) {
    const size_t n = size_t(c.levels);
    // With n = 2 this is [[]], and the object text below becomes {"a":{"a":1}}.
    const std::string arrays = std::string(n, '[') + std::string(n, ']');
    std::string objects;
    for (size_t i = 0; i < n; ++i) objects += "{\"a\":";
    objects += "1" + std::string(n, '}');
    for (const std::string& text : {arrays, objects}) {
      std::string outcome = test::failureOf([&] { parseJson(text, "Invalid fields_json."); });
      EXPECT_EQ(outcome, c.accepted ? "(passed)" : "FormatException: Invalid fields_json.") << c.levels;
    }
  }
  // Brackets inside texts are not nesting.
  const std::string quoted = "[\"" + std::string(1000, '[') + "\\\"\"]";
  // The string holds 1000 brackets and one escaped quote, hence 1001. Taking that quote for the
  // end of the string would break the parse.
  EXPECT_EQ(parseJson(quoted)[0].get<std::string>().size(), 1001u);
}

TEST(JsonDepth, WritersRefuseDeepValues) {
  const Json deepest = nested(kMaxJsonDepth);
  EXPECT_EQ(parseJson(jsonText(deepest)), deepest);
  // Each object has a single key, so there is nothing to sort and both texts are equal.
  EXPECT_EQ(canonicalText(deepest, CanonicalForm::publication), jsonText(deepest));
  for (int levels : {kMaxJsonDepth + 1, 30000}) {
    const Json deep = nested(levels);
    EXPECT_EQ(test::failureOf([&] { jsonText(deep); }), "FormatException: JSON nesting is deeper than supported.");
    EXPECT_EQ(test::failureOf([&] { canonicalText(deep, CanonicalForm::storage); }),
              "FormatException: JSON nesting is deeper than supported.");
    EXPECT_EQ(test::failureOf([&] { fingerprint(deep, CanonicalForm::storage); }),
              "FormatException: JSON nesting is deeper than supported.");
    EXPECT_EQ(test::failureOf([&] { canonicalValue(deep, CanonicalForm::storage); }),
              "FormatException: JSON nesting is deeper than supported.");
    // The publication form has no message of its own for depth and reports the value as
    // unsupported.
    EXPECT_EQ(test::failureOf([&] { canonicalValue(deep, CanonicalForm::publication); }),
              "FormatException: Unsupported JSON value");
    EXPECT_EQ(test::failureOf([&] { fingerprint(deep, CanonicalForm::publication); }),
              "FormatException: Unsupported JSON value");
  }
}

TEST(ParseJson, OnlyWhiteSpaceMayFollowTheValue) {
  using namespace std::string_literals;
  // Space, tab, carriage return and line feed are the four white-space characters of JSON.
  for (const std::string& good : {"{\"a\":\"x\"}"s, "{\"a\":\"x\"} \t\r\n"s, " 1 "s})
    EXPECT_NO_THROW(parseJson(good)) << good;
  // The s suffix keeps a NUL and what follows it as part of the string. The bytes C2 A0 are a
  // no-break space, which JSON does not count as white space.
  for (const std::string& bad : {"{\"a\":\"x\"}\0garbage"s, "{\"a\":\"x\"}\0"s, "{} \0"s, "1\0"s, "\"a\0b\""s, "\0{}"s,
                                 "{}x"s, "{}\xc2\xa0"s, "{} {}"s})
    EXPECT_EQ(test::failureOf([&] { parseJson(bad, "Invalid manifest."); }), "FormatException: Invalid manifest.")
        << testing::PrintToString(bad);
}

TEST(CanonicalText, RefusesInvalidUtf8WhateverTheInsertionOrder) {
  // Both keys would compare as U+FFFD, so their order would be the caller's.
  Json forward = Json::object(), backward = Json::object();
  forward["\xff"] = 1;
  forward["\xfe"] = 2;
  backward["\xfe"] = 2;
  backward["\xff"] = 1;
  Json text = Json::object();
  text["a"] = "ok \xed\xa0\x80";  // a lone surrogate
  // The storage form has one message for bad bytes, whether they are in a key or in a value.
  for (const Json* value : {&forward, &backward, &text}) {
    EXPECT_EQ(test::failureOf([&] { canonicalText(*value, CanonicalForm::storage); }),
              "FormatException: JSON text is not valid UTF-8.");
    EXPECT_EQ(test::failureOf([&] { fingerprint(*value, CanonicalForm::storage); }),
              "FormatException: JSON text is not valid UTF-8.");
  }
  // The publication form tells a bad key from a bad value. The last check puts the bad value
  // inside an array to show that nested values are looked at too.
  for (const Json* value : {&forward, &backward})
    EXPECT_EQ(test::failureOf([&] { canonicalText(*value, CanonicalForm::publication); }),
              "FormatException: Invalid JSON object key");
  EXPECT_EQ(test::failureOf([&] { canonicalText(Json::array({text}), CanonicalForm::publication); }),
            "FormatException: Unsupported JSON value");
}

}  // namespace
}  // namespace hvl

namespace hvl {
namespace {

TEST(ParseJsonLimits, RepeatedKeysAreRefusedOnlyWhenAsked) {
  const std::string twice = R"({"a":1,"b":{"c":1,"c":2}})";
  // Without the limit the later of two equal keys wins, so c is 2. The repetition sits in an inner
  // object, so a check of the outermost keys alone would miss it.
  EXPECT_EQ(parseJson(twice)["b"]["c"], 2);
  EXPECT_EQ(test::failureOf([&] { parseJson(twice, "Invalid manifest.", uniqueJsonKeys()); }),
            "FormatException: Invalid manifest.");
  // The same key in sibling and nested objects is no repetition.
  const Json fine = parseJson(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", "Invalid manifest.", uniqueJsonKeys());
  EXPECT_EQ(fine["b"][1]["a"], 2);
}

TEST(ParseJsonLimits, TheMemoryBudgetStopsWhileReading) {
  const JsonLimits budget = jsonMemoryBudget(1 << 20, "Too large.");
  // The finished text is only 300,004 bytes, well below the budget of 1,048,576. It is refused all
  // the same, so the budget measures the values built from the text and not its length.
  std::string empties = "[{}";
  for (int i = 0; i < 100000; ++i) empties += ",{}";
  empties += "]";
  EXPECT_EQ(test::failureOf([&] { parseJson(empties, "Invalid.", budget); }), "FormatException: Too large.");
  // Two quotes make an empty string and the third is already an error. The text is twice the size
  // of the budget, but it fails as invalid and not as too large.
  EXPECT_EQ(test::failureOf([&] { parseJson(std::string(2 << 20, '"'), "Invalid.", budget); }),
            "FormatException: Invalid.");
  EXPECT_EQ(parseJson("[\"" + std::string(1000, 'a') + "\"]", "Invalid.", budget).size(), 1u);

  // Read in pieces: the same answers, and a NUL anywhere is refused.
  auto pieces = [](std::string text) {
    // Hands out at most seven bytes a call and returns 0 once the text is used up. Names, numbers
    // and strings are thus cut at awkward places.
    return [text = std::move(text), at = size_t(0)](char* out, size_t size) mutable {
      const size_t n = std::min<size_t>({size, 7, text.size() - at});
      std::memcpy(out, text.data() + at, n);
      at += n;
      return n;
    };
  };
  EXPECT_EQ(test::failureOf([&] { parseJsonStream(pieces(empties), "Invalid.", budget); }),
            "FormatException: Too large.");
  // The text has 14 bytes and arrives as two pieces of seven, the first ending right after the
  // number 1. The parser has to wait for the next piece to know that the number is complete.
  EXPECT_EQ(parseJsonStream(pieces(R"({"a":[1,"x"]} )"), "Invalid.", budget)["a"][1], "x");
  // The length 4 keeps the NUL and the x in the string. The object is already complete before
  // them, but the rest still has to be read and refused.
  EXPECT_EQ(test::failureOf([&] { parseJsonStream(pieces(std::string("{}\0x", 4)), "Invalid.", budget); }),
            "FormatException: Invalid.");
  // The brackets are never closed, and this fails with the ordinary message and not the one for
  // the budget.
  EXPECT_EQ(test::failureOf([&] { parseJsonStream(pieces(std::string(300, '[')), "Invalid.", budget); }),
            "FormatException: Invalid.");
}

}  // namespace
}  // namespace hvl
