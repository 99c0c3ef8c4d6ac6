#include "lib/base/pipe.hpp"

#include "lib/base/block_pool.hpp"

namespace routegate {

namespace {

// Written ahead of a cut, so that the bytes that came before a failure still go out.
// (No co_await inside a condition of && or ||: GCC 12 miscompiles it.)
Task<void> flushBeforeCut(ByteSink& sink, std::string_view held) {
  if (held.empty()) co_return;
  if (error_code ec = co_await sink.write(held); !ec) co_await sink.flush();
}

} // namespace

Task<PipeEnd> pipe(ByteSource& source, ByteSink& sink, PipeRules rules) {
  // From the loop's pool of blocks: a frame holding the buffer would be allocated for each body.
  Block block = takeBlock(copyBlockSize);
  std::span<char> buf(block.get(), copyBlockSize);
  auto cut = [&sink](PipeEnd why) {
    sink.abort();
    return why;
  };
  std::size_t held = 0;
  bool ended = false;
  // What else is already here joins the held bytes, so that a small body leaves in as few
  // writes as it can.
  while (!ended && (held < rules.holdFirst || (held < buf.size() && source.ready()))) {
    IoResult rd = co_await source.read(buf.subspan(held));
    if (rd.ec) {
      co_await flushBeforeCut(sink, std::string_view(buf.data(), held));
      co_return cut(PipeEnd::sourceFailed);
    }
    if (rd.bytes == 0) ended = true;
    held += rd.bytes;
  }
  if (ended && held < rules.holdFirst) {
    if (held == 0) co_return PipeEnd::whole;
    error_code ec = co_await sink.write(std::string_view(buf.data(), held));
    co_return ec ? cut(PipeEnd::sinkFailed) : PipeEnd::whole;
  }
  // A stream however soon it ends; a body that has ended already leaves with its end in one
  // write.
  sink.streamBody();
  if (co_await sink.write(std::string_view(buf.data(), held))) co_return cut(PipeEnd::sinkFailed);
  if (ended) co_return PipeEnd::whole;
  if (!source.ready()) {
    if (error_code ec = co_await sink.flush()) co_return cut(PipeEnd::sinkFailed);
  }
  for (;;) {
    IoResult rd = co_await source.read(buf);
    if (rd.ec) co_return cut(PipeEnd::sourceFailed);
    if (rd.bytes == 0) co_return PipeEnd::whole;
    if (co_await sink.write(std::string_view(buf.data(), rd.bytes)))
      co_return cut(PipeEnd::sinkFailed);
    // Bytes wait in the sink only while more of the body is already here.
    if (!source.ready()) {
      if (error_code ec = co_await sink.flush()) co_return cut(PipeEnd::sinkFailed);
    }
  }
}

} // namespace routegate
