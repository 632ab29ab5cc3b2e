// The one error kind of every fallible operation of the agent protocol client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sorvanti/result.h"

namespace acp {

class VelkaError {
 public:
  enum class Kind {
    Connection,
    NotInstalled,
    ProcessStart,
    PortNotAvailable,
    Protocol,
    ProtocolWithCode,
    Timeout,
    Validation,
    Json,
    Io,
    Transport,
  };

  VelkaError() = default;
  VelkaError(Kind kind, std::string message, std::int32_t code = 0)
      : kind_(kind), message_(std::move(message)), code_(code) {}

  static VelkaError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
  static VelkaError not_installed(std::string m) { return {Kind::NotInstalled, std::move(m)}; }
  static VelkaError process_start(std::string m) { return {Kind::ProcessStart, std::move(m)}; }
  static VelkaError port_not_available(std::string m) {
    return {Kind::PortNotAvailable, std::move(m)};
  }
  static VelkaError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
  static VelkaError protocol_with_code(std::int32_t code, std::string m) {
    return {Kind::ProtocolWithCode, std::move(m), code};
  }
  static VelkaError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static VelkaError validation(std::string m) { return {Kind::Validation, std::move(m)}; }
  static VelkaError json(std::string m) { return {Kind::Json, std::move(m)}; }
  static VelkaError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static VelkaError transport(std::string m) { return {Kind::Transport, std::move(m)}; }

  Kind kind() const { return kind_; }
  // The payload text (for ProtocolWithCode: the agent's message).
  const std::string& message() const { return message_; }
  // Only meaningful for ProtocolWithCode.
  std::int32_t code() const { return code_; }

  // "connection error: {}", "protocol error ({}): {}", ...
  std::string display() const;
  // Variant name and payload, e.g. Connection("failed to connect: ...") or
  // ProtocolWithCode { code: -32601, message: "x" }.
  std::string debug() const;

  bool operator==(const VelkaError&) const = default;

 private:
  Kind kind_ = Kind::Connection;
  std::string message_;
  std::int32_t code_ = 0;
};

std::string_view kind_name(VelkaError::Kind kind);

template <class T>
using VResult = sv::Result<T, VelkaError>;

}  // namespace acp
