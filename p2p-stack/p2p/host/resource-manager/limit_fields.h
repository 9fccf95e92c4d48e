#pragma once

// The eight fields that BaseLimit and ResourceLimits share, in their order, with their JSON
// keys: one list for every operation that goes field by field.

namespace p2p::resource_manager {

template <typename L, typename F>
void ForEachLimitField(L& l, F&& f) {
  f("Streams", l.Streams);
  f("StreamsInbound", l.StreamsInbound);
  f("StreamsOutbound", l.StreamsOutbound);
  f("Conns", l.Conns);
  f("ConnsInbound", l.ConnsInbound);
  f("ConnsOutbound", l.ConnsOutbound);
  f("FD", l.FD);
  f("Memory", l.Memory);
}

// The fields of two records side by side.
template <typename A, typename B, typename F>
void ForEachLimitFieldPair(A& a, B& b, F&& f) {
  f(a.Streams, b.Streams);
  f(a.StreamsInbound, b.StreamsInbound);
  f(a.StreamsOutbound, b.StreamsOutbound);
  f(a.Conns, b.Conns);
  f(a.ConnsInbound, b.ConnsInbound);
  f(a.ConnsOutbound, b.ConnsOutbound);
  f(a.FD, b.FD);
  f(a.Memory, b.Memory);
}

}  // namespace p2p::resource_manager
