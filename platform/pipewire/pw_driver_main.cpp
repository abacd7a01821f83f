// The PipeWire virtual microphone driver: a separate program, one per helper, that
// serves the same private socket as the simulated driver (rendezvous, attach, release,
// held volumes: platform/sim/driver_peer.h) and publishes each attached output as a
// PipeWire source node (platform/pipewire/pw_source_nodes.h). When its helper closes
// the socket (it ended or died) the driver removes its nodes and exits.
#include "platform/pipewire/pw_source_nodes.h"
#include "platform/sim/driver_peer.h"

int main(int argc, char** argv) {
    int status = 0;
    {
        vl::platform::PwSourceNodes nodes;
        status = vl::platform::runDriverPeer(argc, argv, &nodes);
    }
    return status;
}
