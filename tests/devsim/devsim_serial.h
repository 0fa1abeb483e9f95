// The simulator's serial front end: the letter frames of a serial link on a pseudo-terminal,
// answered by the same device as the TCP front end. Written from docs/protocol.md alone.
#pragma once
#include "devsim_internal.h"

#include <map>

namespace devsim::internal {

class SerialFrontEnd {
  public:
    explicit SerialFrontEnd(Device& device) : device_(device) {}
    ~SerialFrontEnd(); // Stop()
    SerialFrontEnd(const SerialFrontEnd&) = delete;
    SerialFrontEnd& operator=(const SerialFrontEnd&) = delete;

    // Opens the pseudo-terminal in raw mode and starts serving; the client side's path.
    std::string Start(std::string* error);
    void Stop();

    void SetReply(const std::string& frame, Bytes bytes);
    void ClearReply(const std::string& frame);
    void InjectFault(const SerialFault& fault);
    std::vector<SerialFrameRecord> Frames() const;
    void ClearFrames();
    size_t BytesReceived() const;
    bool WaitForFrames(size_t count, std::chrono::milliseconds timeout) const;
    bool WaitForReplies(size_t count, std::chrono::milliseconds timeout) const;

  private:
    void Serve();
    // Takes every whole frame off the front of the input; false once nothing more can be taken.
    bool TakeFrame(Bytes& input);
    bool DropToLineEnd(Bytes& input);
    void Answer(const SerialFrameRecord& record, std::optional<Bytes> value);
    void Send(const Bytes& reply, const std::optional<SerialFault>& fault);
    bool Write(const uint8_t* data, size_t size);
    bool Sleep(int milliseconds);

    Device& device_;
    int master_ = -1;
    int slave_ = -1; // held open so that the terminal keeps its settings between clients
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Bytes> replies_;
    std::deque<SerialFault> faults_;
    std::vector<SerialFrameRecord> frames_;
    size_t bytesReceived_ = 0;
    size_t repliesSent_ = 0;
};

} // namespace devsim::internal
