/*
 * Gives TServer's fixed start-failure reason and the factory that makes a TServer.
 */
#include "server/app/uWebSvrASP.h"

namespace zuvo {

std::string TServer::LastError() { return "the ActiveServer Component is not available on this system."; }

std::unique_ptr<IServer> CreateWebSvrServer() { return std::make_unique<TServer>(); }

}  // namespace zuvo
