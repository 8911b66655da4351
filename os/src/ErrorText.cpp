#include "os/ErrorText.h"

#include <cstring>

namespace os {

std::string errorText(int aErr)
{
    char buf[256];
    // The GNU strerror_r: returns the text, which need not be in buf.
    return ::strerror_r(aErr, buf, sizeof buf);
}

} // namespace os
