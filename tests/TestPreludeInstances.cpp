// The one instantiation of the example service's Server and Client that the
// test programs link (TestPrelude.hpp declares them).
#include "TestPrelude.hpp"

template class networking::service::Server<protocol::PlatoonCreateNetworkService>;
template class networking::service::Client<protocol::PlatoonCreateNetworkService>;
