// The text of an errno value.
#ifndef TOVRIN_OS_ERRORTEXT_H
#define TOVRIN_OS_ERRORTEXT_H

#include <string>

namespace os {

// strerror's text for aErr ("Connection refused"), safe to call from any thread.
std::string errorText(int aErr);

} // namespace os

#endif
