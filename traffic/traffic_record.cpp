#include "traffic_record.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "command_responder.h"

namespace {

constexpr double kByteSeconds = 10.0 / 19200.0;  // ten bit times at 19200 baud

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 15]);
    }
    return text;
}

// A JSON string of text that may hold anything: only printable ASCII is kept.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(c);
        } else {
            out.push_back('?');
        }
    }
    return out + "\"";
}

bool StartsWith(const std::vector<std::uint8_t>& bytes, const char* keyword) {
    const std::size_t n = std::strlen(keyword);
    return bytes.size() >= n && std::equal(keyword, keyword + n, bytes.begin());
}

}  // namespace

std::string DescribeBurst(bool fromPc, const std::vector<std::uint8_t>& bytes) {
    using namespace protocol;
    const char* const commands[] = {kGetDData, kGetMData, kGetHmgId};
    const char* const answers[] = {kPutDData, kPutMData, kPutHmgId};
    const char* const announcements[] = {kMeNotify, kSwHmgOff};
    if (fromPc) {
        for (const char* c : commands) {
            if (StartsWith(bytes, c)) {
                return std::string("command ") + c;
            }
        }
        return "bytes";
    }
    for (const char* a : answers) {
        if (StartsWith(bytes, a)) {
            return std::string("answer ") + a;
        }
    }
    for (const char* a : announcements) {
        if (StartsWith(bytes, a)) {
            return std::string("announce ") + a;
        }
    }
    return "bytes";
}

TrafficRecord::TrafficRecord(std::FILE* out, bool paced)
    : m_out(out),
      m_fnSecondsPerByte([paced] { return paced ? kByteSeconds : 0.0; }),
      m_writer([this] { Run(); }) {}

void TrafficRecord::SetPace(std::function<double()> secondsPerByte) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fnSecondsPerByte = std::move(secondsPerByte);
}

TrafficRecord::~TrafficRecord() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        CloseLocked(kPc);
        CloseLocked(kDevice);
        m_bStop = true;
    }
    m_wake.notify_all();
    m_writer.join();
    std::fclose(m_out);
}

std::unique_ptr<TrafficRecord> TrafficRecord::Open(const std::string& path, bool paced,
                                                   std::string* error) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        if (error != nullptr) {
            *error = path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    return std::make_unique<TrafficRecord>(out, paced);
}

double TrafficRecord::Seconds(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration<double>(at - m_start).count();
}

void TrafficRecord::OnReceived(const std::uint8_t* data, std::size_t length) {
    Add(kPc, data, length);
}

void TrafficRecord::OnSent(const std::uint8_t* data, std::size_t length) {
    Add(kDevice, data, length);
}

void TrafficRecord::MarkFault(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_fault = id;
}

void TrafficRecord::Add(Direction direction, const std::uint8_t* data, std::size_t length) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Direction other = direction == kPc ? kDevice : kPc;
        if (m_bursts[other].open) {
            CloseLocked(other);
        }
        Burst& burst = m_bursts[direction];
        if (burst.open &&
            (now - burst.last > kQuietGap || burst.bytes.size() + length > kBurstLimit)) {
            CloseLocked(direction);
        }
        if (!burst.open) {
            burst.open = true;
            burst.t = Seconds(now);
            burst.bytes.clear();
            burst.fault.reset();
        }
        burst.last = now;
        burst.bytes.insert(burst.bytes.end(), data, data + length);
        if (direction == kDevice) {
            if (m_fault) {
                burst.fault = std::move(m_fault);
                m_fault.reset();
            }
            const double perByte = m_fnSecondsPerByte ? m_fnSecondsPerByte() : 0;
            if (perByte > 0) {
                m_lineBusyUntil =
                    std::max(m_lineBusyUntil, Seconds(now)) + static_cast<double>(length) * perByte;
                burst.t = m_lineBusyUntil;
            } else {
                burst.t = Seconds(now);
            }
        }
    }
    m_wake.notify_all();
}

void TrafficRecord::CloseLocked(Direction direction) {
    Burst& burst = m_bursts[direction];
    if (!burst.open) {
        return;
    }
    burst.open = false;
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", burst.t);
    std::string line = std::string("{\"t\":") + t + ",\"dir\":\"" +
                       (direction == kPc ? "pc" : "device") + "\",\"hex\":\"" + Hex(burst.bytes) +
                       "\",\"what\":" + Quoted(DescribeBurst(direction == kPc, burst.bytes));
    if (burst.fault) {
        line += ",\"fault\":" + *burst.fault;  // the fault's id, a number
    }
    line += "}\n";
    if (m_queuedBytes + line.size() > kQueueLimit) {
        ++m_dropped;
        return;
    }
    m_queuedBytes += line.size();
    m_queue.push_back(std::move(line));
    ++m_queuedCount;
}

void TrafficRecord::Flush() {
    std::unique_lock<std::mutex> lock(m_lock);
    CloseLocked(kPc);
    CloseLocked(kDevice);
    const std::uint64_t target = m_queuedCount;
    m_wake.notify_all();
    m_written.wait_for(lock, std::chrono::seconds(2), [&] { return m_doneCount >= target; });
}

void TrafficRecord::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        for (Direction d : {kPc, kDevice}) {
            if (m_bursts[d].open && now - m_bursts[d].last > kQuietGap) {
                CloseLocked(d);
            }
        }
        while (!m_queue.empty()) {
            std::string line = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= line.size();
            const std::size_t dropped = std::exchange(m_dropped, 0);
            lock.unlock();
            if (dropped > 0) {
                std::fprintf(m_out, "{\"dropped\":%zu}\n", dropped);
            }
            std::fputs(line.c_str(), m_out);
            std::fflush(m_out);
            lock.lock();
            ++m_doneCount;
            m_written.notify_all();
        }
        if (m_bStop) {
            return;
        }
        const bool open = m_bursts[kPc].open || m_bursts[kDevice].open;
        if (open) {
            m_wake.wait_for(lock, kQuietGap);
        } else {
            m_wake.wait(lock, [this] {
                return m_bStop || !m_queue.empty() || m_bursts[kPc].open || m_bursts[kDevice].open;
            });
        }
    }
}
