// A user's program: one call to a server on a port the system chose.
#include <networking/Networking.hpp>
#include <networking/ServiceClient.hpp>
#include <networking/ServiceServer.hpp>

#include <vector>

// Runs a server and a client on separate Networking objects in one process: the client sends 41,
// the handler adds one, and the exit code is 0 only if 42 comes back.
struct Byte
{
    using Buffer = std::vector<unsigned char>;
    // at(0) makes an empty buffer throw std::out_of_range instead of being read past its end.
    explicit Byte(Buffer buffer) : value(buffer.at(0)) {}
    explicit Byte(unsigned char value) : value(value) {}
    static Buffer emptyBuffer() { return Buffer(1, 0); }
    Buffer data() const { return Buffer(1, value); }
    unsigned char value;
};

struct Echo
{
    using RequestMessage = Byte;
    using ResponseMessage = Byte;
};

int main()
{
    networking::Networking serverNet;
    networking::Networking clientNet;
    auto server = networking::service::Server<Echo>::create(serverNet);
    server->advertiseService("127.0.0.1", 0, [](const auto&, const Byte& request) {
        return Byte(request.value + 1);
    });
    networking::service::Client<Echo> client(clientNet);
    // Port 0 was only a request, so the real port is read back after advertiseService().
    const Byte response = client.call("127.0.0.1", server->localEndpoint().port(), Byte(41));
    server->stop();
    return response.value == 42 ? 0 : 1;
}
