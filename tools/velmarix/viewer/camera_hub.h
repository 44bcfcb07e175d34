// The viewer's side of the camera (or recording): the opened handle, the
// frame callback, the thread that turns the newest frame into a message for
// the pages and sends the counters once a second, and the commands from the
// pages (settings, recording, playback).
//
// The frame callback runs on the library's frame thread. It copies the frame
// into a one-frame slot (replacing a frame not yet taken) and returns: it
// never waits for the message building or for any page.
#pragma once

#include "frame_message.h"
#include "page_command.h"
#include "web_server.h"

#include <velmarix/velmarix.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmarix_viewer {

class CameraHub {
  public:
    struct Options {
        bool recordingSource = false;  // the handle plays a moxstream file
        std::string description;       // the source as messages name it
        std::string recordDir = ".";   // where "record" creates its files
        uint8_t verbosity = 2;         // library events up to this level go to stderr
    };

    explicit CameraHub(WebServer &server);
    ~CameraHub();
    CameraHub(const CameraHub &) = delete;
    CameraHub &operator=(const CameraHub &) = delete;

    // Opens the source (the configuration's callbacks are set here) and starts
    // the sending thread. False with `error` naming what failed and why.
    bool open(ORV_Config &config, const Options &options, std::string &error);
    // Stops a running recording, the sending thread and closes the handle.
    void close();

    // WebSocket events (server threads).
    void pageConnected(ClientId client);
    void pageText(ClientId client, std::string_view text);

  private:
    static void frameArrived(ORV_WrapperInst *handle, ORV_Frame *frame);
    void takeFrame(ORV_Frame *frame);
    void pump();
    std::string statsJson();
    std::string settingsJson();
    std::string helloJson();
    std::string execute(const PageCommand &command, bool &broadcast);
    std::string startRecording();
    std::string stopRecording();
    std::string recordingFile();

    WebServer &server_;
    Options options_;
    ORV_WrapperInst *handle_ = nullptr;
    std::vector<ORV_IntrinsicData> lenses_;
    // The colour sensor for per-point colours (under slotMutex_).
    bool haveColorCamera_ = false;
    ORV_IntrinsicData colorLens_{};
    ORV_ExtrinsicData depthToColor_{};
    bool colorUndistorted_ = false;

    // The newest frame from the callback, not yet turned into a message.
    std::mutex slotMutex_;
    std::condition_variable slotChanged_;
    ORV_Frame *slot_ = nullptr;
    double slotReceivedMs_ = 0;
    bool stopping_ = false;
    SharedBytes lastMessage_; // the newest frame message, for pages that connect later
    std::thread pumpThread_;

    // Bookkeeping of the callback (under statsMutex_).
    std::mutex statsMutex_;
    uint64_t frames_ = 0;
    uint64_t counterGaps_ = 0;
    // The frames' own clock over the frames of this second: the frame rate of
    // the camera (for a recording, the rate it was recorded at), whatever the
    // playback speed.
    uint64_t stampSpan_ = 0;    // microseconds between the first and last stamp
    uint64_t stampSteps_ = 0;   // steps summed into stampSpan_
    bool haveStamp_ = false;
    uint32_t lastStamp_ = 0;
    bool haveCounter_ = false;
    uint16_t lastCounter_ = 0;
    std::vector<uint32_t> offsets_; // host clock minus device stamp (microseconds), this second
    bool haveBase_ = false;
    uint32_t offsetBase_ = 0;
    int64_t quickest_ = INT64_MAX;  // smallest offset seen, relative to offsetBase_

    // Commands run one at a time (commandMutex_); what they change is also read
    // by the pump thread and new pages, without waiting for a slow command.
    std::mutex commandMutex_;
    std::atomic<int32_t> frameMode_{0};
    std::mutex stateMutex_;
    std::string recordingFile_; // the running recording (under stateMutex_)
    std::atomic<int32_t> seekTarget_{-1}; // the frame the last jump went to

    // Counters kept by the pump thread.
    uint32_t sequence_ = 0;
    double losses_[5] = {};
};

} // namespace velmarix_viewer
