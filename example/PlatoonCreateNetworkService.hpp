#ifndef PROTOCOL_PLATOONCREATENETWORKSERVICE_HPP
#define PROTOCOL_PLATOONCREATENETWORKSERVICE_HPP

#include "PlatoonCreateNetworkMessage.hpp"

namespace protocol {

/// The platoon-create service: a vehicle's request, answered by one message.
class PlatoonCreateNetworkService
{
public:
    using RequestMessage = PlatoonCreateNetworkMessage;
    using ResponseMessage = PlatoonCreateNetworkMessage;
};

} // namespace protocol

#endif
