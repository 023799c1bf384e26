#pragma once
// The server component the program places on its main form; every event,
// OnCommandGet and OnCreatePostStream included, is on the base class.
#include "server/http/IdCustomHTTPServer.h"

namespace zuvo {

class TIdHTTPServer : public TIdCustomHTTPServer {};

}  // namespace zuvo
