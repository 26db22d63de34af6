// The body of "/api/send" as it arrives. With the form fields before the
// file and a known length the file's size is known from its first byte on:
// a file that fits into one packet is Base64-encoded straight into that
// packet's frame, which goes out to the receiver while it is built, a
// larger one is offered and then piped to the receiver
// while the browser still uploads it. Otherwise (fields after the file, no
// length) the file is spilled to a temporary file and sent from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "outbound/multipart_reader.h"
#include "discovery/endpoint.h"
#include "outbound/outbound_services.h"
#include "outbound/packet_send.h"
#include "outbound/send_outcome.h"
#include "outbound/send_request.h"
#include "outbound/stream_send.h"
#include "peer/packet_codec.h"

namespace quorva {

class SendUpload : public MultipartSink {
public:
    // `fields` holds values given in the query; the form does not override them.
    SendUpload(OutboundServices& services, const std::string& boundary, std::optional<std::uint64_t> bodyLength,
               std::map<std::string, std::string> fields);
    ~SendUpload() override;

    bool feed(const char* data, std::size_t size) { return reader_.feed(data, size); }
    // How the send ended once the body ended (`bodyOk`: it was read
    // completely).
    SendResult finish(bool bodyOk);

    bool field(const std::string& name, std::string value) override;
    bool fileBegin(const std::string& name, const std::string& fileName) override;
    bool fileData(const char* data, std::size_t size) override;
    bool fileEnd() override;

private:
    enum class Mode { none, onePacket, stream, spill, discard };
    std::string value(const std::string& name) const;
    SendRequest request() const;
    // The receiver, resolved once.
    const DialTarget& target();
    bool startOnePacket(std::uint64_t size);
    bool sendBuilt();
    SendResult finishOnePacket();
    bool startStream(std::uint64_t size);
    bool startSpill();
    bool fail(SendResult result);
    SendResult sendSpilled();
    SendResult streamFromFile(std::uint64_t size);

    OutboundServices& services_;
    MultipartReader reader_;
    std::optional<std::uint64_t> bodyLength_;
    std::map<std::string, std::string> fields_;
    Mode mode_ = Mode::none;
    bool haveFile_ = false;
    bool fileDone_ = false;
    bool ignoring_ = false;  // a part with a file that is not the one to send
    std::string fileName_;
    std::string requestID_;
    std::optional<SendResult> failure_;
    NetworkPacket packet_;
    FrameBuilder frame_;
    std::optional<DialTarget> target_;
    // The one-packet frame's connection while the upload still arrives, and
    // how much of the frame it has carried; gone when it broke, and then the
    // finished frame goes out whole on a new connection.
    std::unique_ptr<PacketSender> early_;
    std::size_t sentUpTo_ = 0;
    std::unique_ptr<StreamSender> stream_;
    std::filesystem::path spillPath_;
    std::ofstream spill_;
};

}  // namespace quorva
