/*
 * Puts the write end of an anonymous pipe in the process's standard output slot, so a test can
 * read back what goes through that system handle. The constructor swaps the handle in and the
 * destructor restores the saved one; in between, read_available drains the pipe and close_reader
 * leaves writers without a reader.
 */
#include "platform/std_output_test_support.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kiv::testing {
namespace {

constexpr DWORD kPipeBytes = 65536;

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t value_of(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

}  // namespace

StdoutPipe::StdoutPipe() {
  std::fflush(stdout);
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  // As much room as a pipe has on Linux by default, so that the tests see
  // the output fill at the same point on both.
  if (!::CreatePipe(&reader, &writer, nullptr, kPipeBytes)) {
    throw std::runtime_error("CreatePipe failed");
  }
  saved_stdout_ = value_of(::GetStdHandle(STD_OUTPUT_HANDLE));
  if (!::SetStdHandle(STD_OUTPUT_HANDLE, writer)) {
    throw std::runtime_error("cannot redirect standard output");
  }
  reader_ = value_of(reader);
}

StdoutPipe::~StdoutPipe() {
  // The write end is kept nowhere but in the standard output slot, so the slot must still hold it
  // here.
  HANDLE writer = ::GetStdHandle(STD_OUTPUT_HANDLE);
  (void)::SetStdHandle(STD_OUTPUT_HANDLE, handle_of(saved_stdout_));
  ::CloseHandle(writer);
  close_reader();
}

std::string StdoutPipe::read_available() {
  std::string data;
  char buffer[65536];
  while (reader_ != -1) {
    DWORD available = 0;
    // Peeking first keeps this from blocking: ReadFile on an empty pipe would wait for as long as
    // the write end is open.
    if (!::PeekNamedPipe(handle_of(reader_), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0) {
      break;
    }
    DWORD n = 0;
    const DWORD want = available < sizeof buffer ? available : sizeof buffer;
    if (!::ReadFile(handle_of(reader_), buffer, want, &n, nullptr) || n == 0) break;
    data.append(buffer, n);
  }
  return data;
}

void StdoutPipe::close_reader() {
  if (reader_ != -1) ::CloseHandle(handle_of(reader_));
  // -1 marks the reader as closed, so the destructor's later call does nothing.
  reader_ = -1;
}

}  // namespace kiv::testing
