// The guard's first look at each whole message from a client: only what decodes as one
// of Player's layouts (protocol/validate.h) goes on to the rules and the server, decoded.
#ifndef TOVRIN_GUARD_SRC_SCREEN_H
#define TOVRIN_GUARD_SRC_SCREEN_H

#include "guard/Guard.h"
#include "protocol/validate.h"

#include <cstdint>
#include <string>
#include <vector>

namespace guard {

struct Screening
{
    bool refused = false;
    std::string why;           // of the "refused message" line
    protocol::ClientBody body; // what passed, decoded: the rules, the relay and the log read it
};

// Refuses what does not decode, and a known interface's unknown messages; an interface the
// guard does not know passes only with UnknownInterfaces::Pass. The body is decoded here,
// once (the validator is the decode).
Screening screenClientMessage(const protocol::Header& aHeader, const uint8_t* aBody,
                              UnknownInterfaces aUnknown);

// The guard's own NACK of a refused request: its address, subtype and an empty body.
std::vector<uint8_t> nackFor(const protocol::Header& aRequest);

} // namespace guard

#endif
