#pragma once

namespace orvane::webtransport {

// While one lives, UDP receive offload stays switched on in the kernel, so that the
// sockets opened and closed meanwhile switch it on and off cheaply. The kernel turns the
// offload's receive path on for the whole system when the first socket asks for it and
// off when the last such socket closes, each time by patching its code on every
// processor: on a virtual machine that took 0.7-0.8 ms, which every connection attempt
// paid twice, once while it set up its socket and once when it closed it. With a hold
// alive, both take microseconds.
class ReceiveOffloadHold {
 public:
  // Never fails: where the offload is missing or refused it holds nothing.
  ReceiveOffloadHold();
  ReceiveOffloadHold(const ReceiveOffloadHold&) = delete;
  ReceiveOffloadHold& operator=(const ReceiveOffloadHold&) = delete;
  ~ReceiveOffloadHold();

  bool holding() const { return socket_ >= 0; }

 private:
  int socket_ = -1;
};

}  // namespace orvane::webtransport
