/*
 * Puts ngtcp2's connection-close error behind one alias and a few inline helpers. A caller starts
 * from the default value, lets one setter overwrite it, or reads back what the peer sent.
 */
#pragma once

// ngtcp2 renamed its connection-close API after 0.12 (ngtcp2_connection_close_error
// became ngtcp2_ccerr); every use goes through here so a later upgrade touches one file.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string_view>

namespace orvane::webtransport::quic {

using CloseError = ngtcp2_connection_close_error;

inline CloseError close_error_default() {
  CloseError error;
  ngtcp2_connection_close_error_default(&error);
  return error;
}

inline void set_library_error(CloseError& error, int liberr) {
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
}

inline void set_tls_alert(CloseError& error, std::uint8_t alert) {
  ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
}

// ngtcp2 keeps the pointer to the reason instead of copying the text, so the bytes behind the view
// must outlive the last use of the error. The length goes along, so no terminating zero is needed.
inline void set_application_error(CloseError& error, std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error_set_application_error(
      &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
}

inline bool is_application_error(const CloseError& error) {
  return error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
}

inline CloseError received_close_error(ngtcp2_conn* conn) {
  CloseError error;
  ngtcp2_conn_get_connection_close_error(conn, &error);
  return error;
}

}  // namespace orvane::webtransport::quic
