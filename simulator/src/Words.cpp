/*
 * Splits lines into words, passes the reading of numbers on to the serving parsers, and formats
 * words and numbers for messages.
 */
#include "Words.h"

#include "serving/CommandLine.h"

#include <charconv>
#include <cmath>

namespace sim {

std::vector<std::string> splitWords(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    for (const char c : line) {
        // Ends the line even inside a word: "1.5#x" gives the single word 1.5.
        if (c == '#')
            break;
        if (c == ' ' || c == '\t' || c == '\r') {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before the next word
            // is built in it.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

bool parseNumber(const std::string& word, double* value)
{
    return serving::parseNumber(word, value);
}

bool parseInteger(const std::string& word, long lo, long hi, long* value)
{
    return serving::parseInteger(word, lo, hi, value);
}

std::string quoted(const std::string& word)
{
    constexpr size_t kMax = 32;
    std::string out = "\"";
    for (size_t i = 0; i < word.size() && i < kMax; ++i) {
        const unsigned char c = static_cast<unsigned char>(word[i]);
        out += c >= 0x20 && c < 0x7f ? char(c) : '?';
    }
    if (word.size() > kMax)
        out += "...";
    return out + "\"";
}

std::string numberText(double v)
{
    char buf[32];
    // The longest shortest-form double takes 24 characters, so buf has room for any value.
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

} // namespace sim
