#include "outbound/send_upload.h"

#include <algorithm>
#include <vector>

#include "core/identity.h"
#include "core/text.h"
#include "discovery/endpoint.h"

namespace quorva {
namespace {

namespace fs = std::filesystem;

// The one-packet frame is written to the receiver in steps of at least this.
constexpr std::size_t earlyWriteStep = 64 << 10;

}  // namespace

SendUpload::SendUpload(OutboundServices& services, const std::string& boundary,
                       std::optional<std::uint64_t> bodyLength, std::map<std::string, std::string> fields)
    : services_(services), reader_(boundary, *this), bodyLength_(bodyLength), fields_(std::move(fields)) {}

SendUpload::~SendUpload() {
    spill_.close();
    std::error_code ignored;
    if (!spillPath_.empty()) fs::remove(spillPath_, ignored);
}

std::string SendUpload::value(const std::string& name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
}

SendRequest SendUpload::request() const {
    SendRequest r;
    r.endpoint = value("endpoint");
    r.targetName = value("targetName");
    r.deviceId = value("deviceId");
    r.type = value("type");
    r.requestID = requestID_;
    r.fileName = fileName_;
    return r;
}

const DialTarget& SendUpload::target() {
    if (!target_)
        target_ = resolveDialTarget(services_.discovery, services_.addresses, value("deviceId"), value("targetName"),
                                    value("endpoint"));
    return *target_;
}

// Only the fields the send reads are kept; a form may carry others.
bool SendUpload::field(const std::string& name, std::string value) {
    if (std::find(sendFieldNames.begin(), sendFieldNames.end(), name) != sendFieldNames.end())
        fields_.try_emplace(name, std::move(value));
    return true;
}

bool SendUpload::fileBegin(const std::string& name, const std::string& fileName) {
    if (name != "file" || haveFile_) {
        ignoring_ = true;
        return true;
    }
    haveFile_ = true;
    fileName_ = lastPathElement(fileName);
    requestID_ = requestIDOr(value("requestID"));
    std::string type = value("type");
    std::size_t closing = reader_.partDataOffset() + reader_.closingLength();
    if (value("endpoint").empty() || !bodyLength_ || *bodyLength_ < closing || carriesText(type))
        return startSpill();
    // The fields came first: when the file is the last part, its size is
    // what the body has left before the closing boundary.
    std::uint64_t size = *bodyLength_ - closing;
    packet_ = buildPacket(services_, request(), requestID_);
    if (fitsOnePacket(packet_, size)) return startOnePacket(size);
    if (streamableType(type)) return startStream(size);
    return fail(SendOutcome::tooLargeForOnePacket);
}

// The frame goes out while it is built: the receiver reads it while the
// rest of the upload still arrives.
bool SendUpload::startOnePacket(std::uint64_t size) {
    if (!frame_.begin(packet_, size, &services_.buffers)) return fail(SendOutcome::fileUnreadable);
    mode_ = Mode::onePacket;
    early_ = std::make_unique<PacketSender>(services_, packet_, fileName_, value("targetName"));
    if (auto failure = early_->open(target())) return fail(*failure);
    return true;
}

// Writes the part of the frame that is final, once enough has gathered.
bool SendUpload::sendBuilt() {
    if (!early_) return true;
    auto built = frame_.built();
    std::size_t ready = built.size() - sentUpTo_;
    if (ready < earlyWriteStep) return true;
    if (early_->write(built.data() + sentUpTo_, ready)) {
        sentUpTo_ += ready;
        return true;
    }
    if (early_->cancelled()) return fail(early_->failure());
    early_.reset();
    return true;
}

SendResult SendUpload::finishOnePacket() {
    std::size_t announced = frame_.announcedLength();
    auto frame = frame_.finish();
    if (!frame) {
        early_.reset();
        return SendOutcome::unencodable;
    }
    if (early_ && frame->size() == announced) {
        if (early_->write(frame->data() + sentUpTo_, frame->size() - sentUpTo_)) {
            services_.buffers.put(std::move(*frame));
            return early_->finish();
        }
        if (early_->cancelled()) return early_->failure();
    }
    // The file was shorter than the body promised (a part followed it), or
    // the receiver stopped reading: the frame goes out whole. A receiver
    // drops the cut frame of the first connection unseen.
    early_.reset();
    return sendFrame(services_, target(), request(), packet_, std::move(*frame));
}

bool SendUpload::startStream(std::uint64_t size) {
    stream_ = std::make_unique<StreamSender>(services_, requestID_);
    if (auto failure = stream_->open(target(), fileName_, size)) return fail(*failure);
    mode_ = Mode::stream;
    return true;
}

bool SendUpload::startSpill() {
    std::error_code ignored;
    std::filesystem::create_directories(services_.tempDir, ignored);
    spillPath_ = services_.tempDir / ("quorva-upload-" + generateUUID());
    spill_.open(spillPath_, std::ios::binary | std::ios::trunc);
    if (!spill_) return fail(SendOutcome::fileUnreadable);
    mode_ = Mode::spill;
    return true;
}

// Reads the rest of the body without using it, so the page still gets the
// answer rather than a broken connection.
bool SendUpload::fail(SendResult result) {
    if (!failure_) failure_ = std::move(result);
    mode_ = Mode::discard;
    stream_.reset();
    early_.reset();
    return true;
}

bool SendUpload::fileData(const char* data, std::size_t size) {
    if (ignoring_) return true;
    switch (mode_) {
        case Mode::onePacket:
            if (!frame_.append(reinterpret_cast<const std::uint8_t*>(data), size))
                return fail(SendOutcome::uploadLargerThanAnnounced);
            return sendBuilt();
        case Mode::stream:
            if (!stream_->feed(data, size)) return fail(stream_->result());
            return true;
        case Mode::spill:
            if (!spill_.write(data, static_cast<std::streamsize>(size)))
                return fail(SendOutcome::spillFailed);
            return true;
        default:
            return true;
    }
}

bool SendUpload::fileEnd() {
    if (ignoring_) {
        ignoring_ = false;
        return true;
    }
    fileDone_ = true;
    if (mode_ == Mode::spill) {
        spill_.close();
        if (spill_.fail()) return fail(SendOutcome::spillFailed);
    }
    return true;
}

SendResult SendUpload::finish(bool bodyOk) {
    // A broken upload also drops a running stream: the receiver keeps what
    // it has for a resume.
    if (!bodyOk || (haveFile_ && !fileDone_)) {
        stream_.reset();
        return SendResult{SendOutcome::uploadBroken, {std::string(describe(reader_.error()))}};
    }
    if (failure_) return *failure_;
    if (!haveFile_) return SendOutcome::noFile;
    if (value("endpoint").empty()) return SendOutcome::noTarget;
    switch (mode_) {
        case Mode::onePacket:
            return finishOnePacket();
        case Mode::stream:
            return stream_->finish();
        case Mode::spill:
            return sendSpilled();
        default:
            return SendOutcome::noFile;
    }
}

SendResult SendUpload::sendSpilled() {
    std::error_code ec;
    std::uint64_t size = fs::file_size(spillPath_, ec);
    if (ec) return SendOutcome::fileUnreadable;
    SendRequest req = request();
    bool fits = fitsOnePacket(buildPacket(services_, req, requestID_), size);
    if (!fits && streamableType(req.type)) return streamFromFile(size);
    if (!fits && size > maxPacketLength) return SendOutcome::tooLargeForOnePacket;
    std::ifstream in(spillPath_, std::ios::binary);
    if (!req.content.resize(size) || !in.read(req.content.chars(), static_cast<std::streamsize>(size)))
        return SendOutcome::fileUnreadable;
    in.close();
    fs::remove(spillPath_, ec);
    spillPath_.clear();
    return sendWhole(services_, target(), req);
}

SendResult SendUpload::streamFromFile(std::uint64_t size) {
    stream_ = std::make_unique<StreamSender>(services_, requestID_);
    if (auto failure = stream_->open(target(), fileName_, size)) return *failure;
    std::ifstream in(spillPath_, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && !stream_->feed(buffer.data(), got)) return stream_->result();
    }
    return stream_->finish();
}

}  // namespace quorva
