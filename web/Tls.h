#pragma once
// TLS for the listeners: the server's context (certificate and key, protocols, suites), and
// the steps of a connection (handshake, reads) taken without waiting, so that a client that
// stops half way holds no worker.
#include "web/ServerConfig.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <functional>

namespace korvel::web {

// TLS 1.2 and later with forward-secret AEAD suites only. Throws StartupError naming the
// setting and the file.
Poco::Net::Context::Ptr MakeTlsContext(const ServerConfig& config);

// Runs one step of TLS (a handshake step, a read) without waiting: ERR_SSL_WANT_READ when
// the client has not sent enough yet. The socket's receive time-out is `timeout` again after.
int WithoutWaiting(Poco::Net::StreamSocket& socket, const std::function<int()>& step, Poco::Timespan timeout);

// One step of a TLS handshake on a connection whose client has sent something: 1 once it is
// complete, ERR_SSL_WANT_READ while it waits for the client, anything else when it failed.
int Handshake(Poco::Net::StreamSocket& socket, Poco::Timespan timeout);

} // namespace korvel::web
