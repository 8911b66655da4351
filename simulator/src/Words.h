// The words of a line of the world file or the control file, and how they are read
// and quoted back in messages. Independent of the locale.
#ifndef TOVRIN_SIMULATOR_WORDS_H
#define TOVRIN_SIMULATOR_WORDS_H

#include <string>
#include <vector>

namespace sim {

// The words of a line, separated by spaces or tabs; a '#' starts a comment.
std::vector<std::string> splitWords(const std::string& line);
// A finite decimal number ("1.5", "-2", "1e-3"), nothing else.
bool parseNumber(const std::string& word, double* value);
// An integer from lo to hi: decimal digits with an optional '-', nothing else (no '+', no
// spaces). The command line's numbers are read the same way.
bool parseInteger(const std::string& word, long lo, long hi, long* value);
// The word in double quotes for a message, bytes outside printable ASCII as '?', cut
// after 32 characters.
std::string quoted(const std::string& word);
// Shortest round-trip form: "1.5", "-0.25", "100".
std::string numberText(double v);

} // namespace sim

#endif
