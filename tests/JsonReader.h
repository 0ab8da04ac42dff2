// A small JSON reader for tests that read back what the framework writes
// (the trace file): the whole grammar, values held in a tree. Raises
// std::runtime_error, with the offset, on malformed text.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisk::test {

// Turns JSON text into a tree of values that hold their own strings, so the text need not outlive
// the call to Parse. Parse starts a TReader at offset 0; its Value chooses the kind of value from
// the next character that is not white space, and arrays and objects call Value again through
// Elements for what they hold. These readers share one position, At, and each leaves it just past
// what it has read, where the next one goes on. A failure is thrown, so no partial tree comes
// back.
struct TJson {
  enum class TType { jNull, jBool, jNumber, jString, jArray, jObject };
  // Tells which field below holds the value. The others keep their defaults, so null needs no
  // assignment and false sets only this.
  TType Type = TType::jNull;
  bool Bool = false;
  double Number = 0;
  std::string String;
  std::vector<TJson> Array;
  // std::less<> lets find take a string_view without building a std::string for it.
  std::map<std::string, TJson, std::less<>> Object;

  bool Has(std::string_view AKey) const { return Object.find(AKey) != Object.end(); }
  // The member AKey; raises when there is none.
  const TJson& operator[](std::string_view AKey) const {
    const auto found = Object.find(AKey);
    // Only an object fills the map, so a value of another kind ends here too.
    if (found == Object.end()) throw std::runtime_error("no member " + std::string(AKey));
    return found->second;
  }
  // The kind is not checked: a member that is not a string gives an empty text, and Num gives 0
  // for one that is not a number.
  std::string Str(std::string_view AKey) const { return (*this)[AKey].String; }
  double Num(std::string_view AKey) const { return (*this)[AKey].Number; }

  static TJson Parse(std::string_view AText) {
    TReader reader{AText};
    TJson value = reader.Value();
    // Skips white space at the end, so that "1 " passes while "1 2" fails at offset 2.
    reader.Space();
    if (reader.At != AText.size()) reader.Fail("text after the value");
    return value;
  }

 private:
  struct TReader {
    std::string_view Text;
    std::size_t At = 0;

    [[noreturn]] void Fail(const std::string& AWhat) const {
      throw std::runtime_error("JSON: " + AWhat + " at offset " + std::to_string(At));
    }
    void Space() {
      while (At < Text.size() && std::isspace(static_cast<unsigned char>(Text[At]))) ++At;
    }
    // Moves At to the character it returns, so callers can index Text[At] or step over it without
    // another bounds check.
    char Peek() {
      Space();
      if (At >= Text.size()) Fail("unexpected end");
      return Text[At];
    }
    void Expect(char AChar) {
      if (Peek() != AChar) Fail(std::string("expected '") + AChar + "'");
      ++At;
    }
    // The members of an object or the items of an array, from the opening
    // bracket under At past `AClose`, each read by `AElement`.
    template <class Element>
    void Elements(char AClose, Element AElement) {
      ++At;
      // An empty list is settled before the loop, which demands an element after each comma: "[]"
      // passes, but in "[1,]" Value meets the bracket and fails.
      if (Peek() == AClose) {
        ++At;
        return;
      }
      for (;;) {
        AElement();
        if (Peek() != ',') break;
        ++At;
      }
      Expect(AClose);
    }
    void Word(std::string_view AWord) {
      // substr stops at the end of the text, so a cut-off "tru" compares unequal instead of
      // reading past it.
      if (Text.substr(At, AWord.size()) != AWord) Fail("bad literal");
      At += AWord.size();
    }
    TJson Value() {
      TJson value;
      switch (Peek()) {
        case '{':
          value.Type = TType::jObject;
          Elements('}', [&] {
            if (Peek() != '"') Fail("expected a key");
            std::string key = StringBody();
            Expect(':');
            // emplace keeps the first entry and reports false for a key already there; the second
            // value has been read by then, so the offset lies behind it.
            if (!value.Object.emplace(std::move(key), Value()).second) Fail("repeated key");
          });
          return value;
        case '[':
          value.Type = TType::jArray;
          Elements(']', [&] { value.Array.push_back(Value()); });
          return value;
        case '"':
          value.Type = TType::jString;
          value.String = StringBody();
          return value;
        case 't':
          Word("true");
          value.Type = TType::jBool;
          value.Bool = true;
          return value;
        case 'f':
          Word("false");
          value.Type = TType::jBool;
          return value;
        case 'n':
          Word("null");
          return value;
        default: {
          const std::size_t start = At;
          // The sign is stepped over first because a digit must follow it; a lone "-" at the end
          // fails the bounds check.
          if (Text[At] == '-') ++At;
          if (At >= Text.size() || !std::isdigit(static_cast<unsigned char>(Text[At])))
            Fail("bad number");
          while (At < Text.size() &&
                 (std::isdigit(static_cast<unsigned char>(Text[At])) || Text[At] == '.' ||
                  Text[At] == 'e' || Text[At] == 'E' || Text[At] == '+' || Text[At] == '-'))
            ++At;
          value.Type = TType::jNumber;
          // strtod needs a terminating zero, which a string_view does not promise, hence the copy.
          // "-12.5e1" gives -125.
          value.Number = std::strtod(std::string(Text.substr(start, At - start)).c_str(), nullptr);
          return value;
        }
      }
    }
    std::string StringBody() {
      Expect('"');
      std::string out;
      for (;;) {
        if (At >= Text.size()) Fail("unterminated string");
        const char c = Text[At++];
        if (c == '"') return out;
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // be refused here.
        if (static_cast<unsigned char>(c) < 0x20) Fail("control character in a string");
        if (c != '\\') {
          out += c;
          continue;
        }
        if (At >= Text.size()) Fail("unterminated escape");
        const char e = Text[At++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            if (At + 4 > Text.size()) Fail("short \\u escape");
            const unsigned code =
                static_cast<unsigned>(std::stoul(std::string(Text.substr(At, 4)), nullptr, 16));
            At += 4;
            // The writer escapes control characters only; enough for tests.
            if (code >= 0x80) Fail("\\u escape beyond ASCII");
            out += static_cast<char>(code);
            break;
          }
          default:
            Fail("bad escape");
        }
      }
    }
  };
};

}  // namespace brisk::test
