#pragma once
// Transport constructors as the Transport option takes them: type-erased callables that say
// which parts of the node's graph they take and whether they take a list of transport options,
// so that the option can check the options it is given before anything is built.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "p2p-stack/core/network/transport.h"
#include "p2p-stack/graph/graph.h"

namespace p2p {

namespace options_internal {

// An option list is a vector of callables that configure one object, as the transports'
// `std::vector<Option>` parameters are.
template <class T>
struct OptionList : std::false_type {};
template <class Target>
struct OptionList<std::vector<std::function<base::Result<void>(Target&)>>> : std::true_type {
  using Element = std::function<base::Result<void>(Target&)>;
};

template <class... Params>
struct Last {
  using type = void;
};
template <class P>
struct Last<P> {
  using type = P;
};
template <class P, class Q, class... Rest>
struct Last<P, Q, Rest...> : Last<Q, Rest...> {};

// The readable name of a type, for refusals.
[[nodiscard]] std::string TypeName(std::type_index type);

}  // namespace options_internal

class TransportConstructor {
 public:
  using TransportPtr = std::shared_ptr<network::Transport>;

  // From a function pointer or a lambda whose result is Result<shared_ptr<T>> for a transport
  // T. Its parameters come from the graph by type; when the last one is an option list, it
  // takes the options given to Transport.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, TransportConstructor>)
      TransportConstructor(F fn)  // implicit, so that Transport(&tcp::NewTCPTransport) reads well
      : TransportConstructor(std::function(std::move(fn))) {}

  template <class T, class... Params>
  TransportConstructor(std::function<base::Result<std::shared_ptr<T>>(Params...)> fn) {
    static_assert(std::is_base_of_v<network::Transport, T>, "the result must be a transport");
    using LastParam = std::remove_cvref_t<typename options_internal::Last<Params...>::type>;
    constexpr bool kTakesOptions = options_internal::OptionList<LastParam>::value;
    if constexpr (kTakesOptions) {
      using Element = typename options_internal::OptionList<LastParam>::Element;
      optionType_.emplace(typeid(Element));
    }
    (params_.emplace_back(typeid(std::remove_cvref_t<Params>)), ...);
    if (kTakesOptions) params_.pop_back();
    build_ = [fn = std::move(fn)](graph::Resolver& r,
                                  const std::string& group) -> base::Result<TransportPtr> {
      std::optional<base::Error> failed;
      // Parameters are resolved left to right; the first that fails is the error.
      auto take = [&]<class P>(std::type_identity<P>) -> std::remove_cvref_t<P> {
        using D = std::remove_cvref_t<P>;
        if (failed) return D{};
        base::Result<D> v = resolve<D, kTakesOptions>(r, group);
        if (!v) {
          failed = std::move(v).error();
          return D{};
        }
        return std::move(*v);
      };
      std::tuple<std::remove_cvref_t<Params>...> args{take(std::type_identity<Params>{})...};
      if (failed) return std::unexpected(std::move(*failed));
      auto t = std::apply(fn, std::move(args));
      if (!t) return std::unexpected(std::move(t).error());
      return TransportPtr(std::move(*t));
    };
  }

  // The graph types of the parameters, the option list left out, in order.
  [[nodiscard]] const std::vector<std::type_index>& ParamTypes() const { return params_; }
  // The element type of the option list; none when the constructor takes no options.
  [[nodiscard]] const std::optional<std::type_index>& OptionType() const { return optionType_; }
  // Builds the transport: its option list holds the members of graph group `group`.
  [[nodiscard]] base::Result<TransportPtr> Build(graph::Resolver& r,
                                                 const std::string& group) const {
    return build_(r, group);
  }

 private:
  template <class D, bool kTakesOptions>
  static base::Result<D> resolve(graph::Resolver& r, const std::string& group) {
    if constexpr (kTakesOptions && options_internal::OptionList<D>::value) {
      return r.Group<typename options_internal::OptionList<D>::Element>(group);
    } else {
      return r.Get<D>();
    }
  }

  std::vector<std::type_index> params_;
  std::optional<std::type_index> optionType_;
  std::function<base::Result<TransportPtr>(graph::Resolver&, const std::string&)> build_;
};

}  // namespace p2p
