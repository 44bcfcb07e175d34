// The viewer's HTTP and WebSocket server (civetweb): GET of the embedded
// page's files, and the WebSocket /ws over which frames go to the page and
// commands come back. Each page has its own sending thread and outbox
// (client_outbox.h), so a slow page delays nobody else.
#pragma once

#include "client_outbox.h"
#include "request_origin.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct mg_context;
struct mg_connection;

namespace velmarix_viewer {

using ClientId = uint64_t;

class WebServer {
  public:
    // Pages connected at once at most; more are refused.
    static constexpr size_t kMaxClients = 8;
    // civetweb's worker threads: the pages' WebSockets hold kMaxClients of them.
    static constexpr const char *kWorkerThreads = "40";

    struct Handlers {
        std::function<void(ClientId)> connected;                   // a page opened its WebSocket
        std::function<void(ClientId, std::string_view)> text;     // a text message from a page
    };

    WebServer();
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Listens on bindAddress:port (0: a free port). False with `error` naming
    // what failed. The handlers run on the server's connection threads.
    bool start(const std::string &bindAddress, uint16_t port, Handlers handlers, std::string &error);
    // Closes every connection and stops the server's threads.
    void stop();
    uint16_t port() const {
        std::lock_guard lock(mutex_);
        return address_.port;
    }

    void sendText(ClientId client, std::string text);
    void sendFrame(ClientId client, const SharedBytes &frame);
    // The page drew a frame it was sent (flow control, see client_outbox.h).
    void frameDrawn(ClientId client);
    void broadcastText(const std::string &text);
    void broadcastFrame(const SharedBytes &frame);
    size_t clientCount() const;
    // Frames replaced in some page's outbox before they were sent.
    uint64_t replacedFrames() const;

    struct Client;

  private:
    static int beginRequest(mg_connection *conn);
    static int serveFile(mg_connection *conn, void *self);
    static int wsConnect(const mg_connection *conn, void *self);
    static void wsReady(mg_connection *conn, void *self);
    static int wsData(mg_connection *conn, int bits, char *data, size_t length, void *self);
    static void wsClose(const mg_connection *conn, void *self);

    mg_context *context_ = nullptr;
    bool libraryStarted_ = false;
    ServerAddress address_;
    Handlers handlers_;
    mutable std::mutex mutex_;
    std::map<ClientId, std::shared_ptr<Client>> clients_;
    ClientId nextId_ = 1;
    uint64_t replacedByClosed_ = 0;
};

} // namespace velmarix_viewer
