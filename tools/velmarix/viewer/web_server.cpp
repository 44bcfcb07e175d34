/*
 * Runs a civetweb server in which each request is first checked in beginRequest, then answered by
 * serveFile or turned into a WebSocket client by wsConnect and wsReady. Messages to a page travel
 * in two steps: the send and broadcast methods put them into the client's outbox under mutex_, and
 * that client's sendLoop thread takes them out and writes them to the connection. Incoming text
 * goes from wsData to the handlers given to start(). wsClose, or stop() for whatever is left,
 * closes the outbox and joins the thread before the client is released.
 */
#include "web_server.h"

#include "embedded_files.h"

#include <civetweb.h>

#include <cstring>
#include <thread>

namespace velmarix_viewer {

// Owned by clients_ through a shared_ptr; civetweb's connection data and the sender thread hold
// only raw pointers to it. The thread must therefore be joined before the last shared_ptr goes.
// conn belongs to civetweb and is not freed here.
struct WebServer::Client {
    ClientId id = 0;
    mg_connection *conn = nullptr;
    ClientOutbox outbox;
    std::thread sender;
};

namespace {

// Works because start() passes `this` as the context's user_data.
WebServer *serverOf(const mg_connection *conn) {
    return static_cast<WebServer *>(mg_get_user_data(mg_get_context(conn)));
}

bool isUpgrade(const mg_connection *conn) {
    const char *upgrade = mg_get_header(conn, "Upgrade");
    return upgrade && strcasecmp(upgrade, "websocket") == 0;
}

// Sends every message of the client's outbox until it is closed or a write fails.
void sendLoop(WebServer::Client *client) {
    // An empty optional ends the loop. Nothing here takes mutex_, so a slow write does not hold up
    // the methods that need it.
    while (std::optional<Outgoing> message = client->outbox.take()) {
        // Held for the whole write, so that a message cannot be interleaved with another thread's
        // output on the same connection.
        mg_lock_connection(client->conn);
        const int written =
            mg_websocket_write(client->conn, message->binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT,
                               reinterpret_cast<const char *>(message->bytes->data()), message->bytes->size());
        mg_unlock_connection(client->conn);
        if (written <= 0) break; // the connection is gone; its close handler ends the client
    }
}

} // namespace

WebServer::WebServer() = default;
// stop() joins the sender threads; destroying a std::thread that is still joinable would terminate
// the program.
WebServer::~WebServer() { stop(); }

bool WebServer::start(const std::string &bindAddress, uint16_t port, Handlers handlers, std::string &error) {
    // Tested before mg_init_library, so this early return leaves nothing to undo.
    if (!(mg_check_feature(MG_FEATURES_WEBSOCKET) & MG_FEATURES_WEBSOCKET)) {
        error = "the civetweb library was built without WebSocket support";
        return false;
    }
    mg_init_library(0);
    libraryStarted_ = true;
    // Set before mg_start2 creates the connection threads, because they read handlers_ without a
    // lock.
    handlers_ = std::move(handlers);
    {
        std::lock_guard lock(mutex_);
        address_.bindAddress = bindAddress;
    }
    // The options array points into this string, so it has to live until mg_start2 returns.
    const std::string listening = bindAddress + ":" + std::to_string(port);
    // With 40 workers and 8 pages connected, 32 workers remain for plain requests.
    const char *options[] = {"listening_ports", listening.c_str(),
                             // Workers beyond the pages' WebSockets (kMaxClients), so
                             // that connections which send nothing cannot hold them
                             // all; such a connection is dropped after 2 s, an idle
                             // keep-alive after 1 s.
                             "num_threads", kWorkerThreads,
                             "request_timeout_ms", "2000",
                             "keep_alive_timeout_ms", "1000",
                             // A page that has nothing to say (a paused recording sends it no
                             // frames to report drawn) keeps its WebSocket; civetweb's shorter
                             // default closed such pages after a few seconds.
                             "websocket_timeout_ms", "3600000",
                             "enable_keep_alive", "yes",
                             "enable_directory_listing", "no",
                             nullptr};
    mg_callbacks callbacks{};
    callbacks.begin_request = &WebServer::beginRequest;
    char message[256] = {};
    mg_init_data init{};
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = options;
    mg_error_data failure{};
    failure.text = message;
    failure.text_buffer_size = sizeof message;
    context_ = mg_start2(&init, &failure);
    if (!context_) {
        error = "cannot listen on " + listening + (message[0] ? std::string(": ") + message : std::string());
        return false;
    }
    mg_server_port ports[2] = {};
    // Asks for the port really bound: if the caller passed 0, the system chose it, and port() has
    // to return the chosen one.
    if (mg_get_server_ports(context_, 2, ports) < 1 || ports[0].port <= 0) {
        stop();
        error = "the server reports no listening port";
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        address_.port = static_cast<uint16_t>(ports[0].port);
    }
    mg_set_request_handler(context_, "/", &WebServer::serveFile, this);
    mg_set_websocket_handler(context_, "/ws", &WebServer::wsConnect, &WebServer::wsReady, &WebServer::wsData,
                             &WebServer::wsClose, this);
    return true;
}

// May be called repeatedly or without a successful start: a null context, an empty map and a false
// libraryStarted_ each make their step do nothing. mutex_ must not be held around mg_stop, since
// the wsClose calls it waits for lock it themselves.
void WebServer::stop() {
    if (context_) mg_stop(context_); // closes the connections: each close handler ends its client
    context_ = nullptr;
    // Whatever a close handler did not end is ended here (its connection is gone).
    std::map<ClientId, std::shared_ptr<Client>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(clients_);
    }
    for (auto &[id, client] : left) {
        client->outbox.close();
        if (client->sender.joinable()) client->sender.join();
    }
    if (libraryStarted_) mg_exit_library();
    libraryStarted_ = false;
}

// Runs before anything else for every request, WebSocket upgrades included:
// only GET, only from the server's own page.
int WebServer::beginRequest(mg_connection *conn) {
    WebServer *self = serverOf(conn);
    const mg_request_info *info = mg_get_request_info(conn);
    if (!self || !info) return 500;
    const bool websocket = isUpgrade(conn);
    ServerAddress address;
    {
        std::lock_guard lock(self->mutex_);
        address = self->address_;
    }
    // The origin is checked before the method, so a POST from a foreign page gets 403, not 405. A
    // nonzero return tells civetweb the request is finished; 0 lets it go on to the handlers.
    if (!requestAllowed(address, mg_get_header(conn, "Host"), mg_get_header(conn, "Origin"), websocket)) {
        mg_send_http_error(conn, 403, "%s", "Forbidden: only the viewer's own page may use this server\n");
        return 403;
    }
    if (!info->request_method || std::strcmp(info->request_method, "GET") != 0) {
        mg_send_http_error(conn, 405, "%s", "Only GET is served\n");
        return 405;
    }
    return 0;
}

int WebServer::serveFile(mg_connection *conn, void *) {
    const mg_request_info *info = mg_get_request_info(conn);
    const char *uri = info ? info->local_uri : nullptr;
    const EmbeddedFile *file = uri ? findEmbeddedFile(uri) : nullptr;
    if (!file) {
        mg_send_http_error(conn, 404, "%s", "Not found\n");
        return 404;
    }
    // Content-Length must equal the bytes written below, since on a kept-alive connection it is
    // what tells the browser where this response ends.
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'self'; img-src 'self' blob:; connect-src 'self'; "
              "frame-ancestors 'none'\r\n\r\n",
              file->mimeType, file->size);
    // Written by size, not as a formatted string, so files containing zero bytes arrive whole.
    mg_write(conn, file->data, file->size);
    return 200;
}

// Runs before the upgrade is answered; nonzero refuses it. With 7 clients registered the next is
// accepted, with 8 it is refused.
int WebServer::wsConnect(const mg_connection *, void *selfData) {
    auto *self = static_cast<WebServer *>(selfData);
    std::lock_guard lock(self->mutex_);
    return self->clients_.size() < kMaxClients ? 0 : 1;
}

void WebServer::wsReady(mg_connection *conn, void *selfData) {
    auto *self = static_cast<WebServer *>(selfData);
    auto client = std::make_shared<Client>();
    client->conn = conn;
    {
        std::lock_guard lock(self->mutex_);
        // Ids only count up and stop() does not reset them, so a late send to a closed page's id
        // cannot reach a newer page.
        client->id = self->nextId_++;
        self->clients_[client->id] = client;
    }
    mg_set_user_connection_data(conn, client.get());
    client->sender = std::thread(sendLoop, client.get());
    // Called after the client is in the map, so the handler can already send to this id, and with
    // mutex_ released, since sendText and the others lock it and it is not recursive.
    if (self->handlers_.connected) self->handlers_.connected(client->id);
}

int WebServer::wsData(mg_connection *conn, int bits, char *data, size_t length, void *selfData) {
    auto *self = static_cast<WebServer *>(selfData);
    auto *client = static_cast<Client *>(mg_get_user_connection_data(conn));
    // The low four bits are the opcode, the top bit marks a final fragment: 0x81 & 0x0f gives 1,
    // text. Returning 0 closes the connection, 1 keeps it open; ping and pong fall through to 1.
    const int opcode = bits & 0x0f;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
    if (!client) return 1;
    if (opcode == MG_WEBSOCKET_OPCODE_TEXT) {
        // The view points into civetweb's buffer and is valid only during the call, so a handler
        // must copy what it wants to keep.
        if (self->handlers_.text) self->handlers_.text(client->id, std::string_view(data, length));
    } else if (opcode == MG_WEBSOCKET_OPCODE_BINARY || opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
        client->outbox.putText(R"({"type":"error","message":"commands are JSON text messages"})");
    }
    return 1;
}

void WebServer::wsClose(const mg_connection *conn, void *selfData) {
    auto *self = static_cast<WebServer *>(selfData);
    auto *client = static_cast<Client *>(mg_get_user_connection_data(conn));
    if (!client) return;
    std::shared_ptr<Client> owned;
    {
        std::lock_guard lock(self->mutex_);
        const auto it = self->clients_.find(client->id);
        if (it == self->clients_.end()) return;
        // Keeps the client alive after the erase, until its thread has been joined.
        owned = it->second;
        self->clients_.erase(it);
        // Added under the same lock as the erase, so replacedFrames() counts this client's frames
        // neither twice nor not at all.
        self->replacedByClosed_ += owned->outbox.replacedFrames();
    }
    owned->outbox.close();
    // Joined without mutex_, so that other pages' sends need not wait for a write still in
    // progress.
    if (owned->sender.joinable()) owned->sender.join();
    mg_set_user_connection_data(conn, nullptr);
}

// An id no longer in the map is ignored, as a page may close between the caller's decision and
// this call. The lock stays held through the put, so wsClose cannot remove the client meanwhile.
void WebServer::sendText(ClientId id, std::string text) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(id);
    if (it != clients_.end()) it->second->outbox.putText(std::move(text));
}

void WebServer::sendFrame(ClientId id, const SharedBytes &frame) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(id);
    if (it != clients_.end()) it->second->outbox.putFrame(frame);
}

void WebServer::frameDrawn(ClientId id) {
    std::lock_guard lock(mutex_);
    const auto it = clients_.find(id);
    if (it != clients_.end()) it->second->outbox.frameDrawn();
}

void WebServer::broadcastText(const std::string &text) {
    std::lock_guard lock(mutex_);
    for (auto &[id, client] : clients_) client->outbox.putText(text);
}

void WebServer::broadcastFrame(const SharedBytes &frame) {
    std::lock_guard lock(mutex_);
    for (auto &[id, client] : clients_) client->outbox.putFrame(frame);
}

size_t WebServer::clientCount() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

// Sums closed and connected clients: 5 from closed pages plus 2 and 1 from two open ones gives 8.
uint64_t WebServer::replacedFrames() const {
    std::lock_guard lock(mutex_);
    uint64_t total = replacedByClosed_;
    for (const auto &[id, client] : clients_) total += client->outbox.replacedFrames();
    return total;
}

} // namespace velmarix_viewer
