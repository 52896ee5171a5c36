#pragma once

// The config.json keys of an architecture's configuration record, listed once in declaration
// order with how each is read (required, optional, or defaulted to the record's own member
// initializer or to a value computed from the keys read before it); decoding and encoding both
// come from that list.
//
//   static const ConfigurationKeys<MyConfiguration>& keys() {
//     static const auto k = ConfigurationKeys<MyConfiguration>()
//                               .required("hidden_size", &MyConfiguration::hiddenSize)
//                               .defaulted("rope_theta", &MyConfiguration::ropeTheta)
//                               .optional("rope_scaling", &MyConfiguration::ropeScaling);
//     return k;
//   }

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/Decoder.h"
#include "json/Encoder.h"

namespace VantrelLLM {

template <class Record>
class ConfigurationKeys {
 public:
  // A missing key fails with keyNotFound, a null with valueNotFound.
  template <class T>
  ConfigurationKeys& required(std::string key, T Record::*member) {
    entries_.push_back(
        {[key, member](const json::KeyedContainer& c, Record& r) {
           r.*member = c.required<T>(key);
         },
         [key, member](json::Encoder& e, const Record& r) { e.encode(key, r.*member); }});
    return *this;
  }
  // Missing or null stays absent; absent is not written.
  template <class T>
  ConfigurationKeys& optional(std::string key, std::optional<T> Record::*member) {
    entries_.push_back(
        {[key, member](const json::KeyedContainer& c, Record& r) {
           r.*member = c.optional<T>(key);
         },
         [key, member](json::Encoder& e, const Record& r) { e.encode(key, r.*member); }});
    return *this;
  }
  // Missing or null keeps the record's member initializer.
  template <class T>
  ConfigurationKeys& defaulted(std::string key, T Record::*member) {
    return defaulted(key, member, [member](const Record& r) { return r.*member; });
  }
  // Missing or null takes fallback(record as read so far).
  template <class T, class Fallback>
  ConfigurationKeys& defaulted(std::string key, T Record::*member, Fallback fallback) {
    entries_.push_back(
        {[key, member, fallback](const json::KeyedContainer& c, Record& r) {
           auto value = c.optional<T>(key);
           r.*member = value ? std::move(*value) : T(fallback(r));
         },
         [key, member](json::Encoder& e, const Record& r) { e.encode(key, r.*member); }});
    return *this;
  }

  // The keys that add(*this) appends: a run of keys that several records read alike.
  template <class Add>
  ConfigurationKeys& with(Add add) {
    add(*this);
    return *this;
  }

  // Every key in list order into a default-constructed record.
  Record decode(const json::KeyedContainer& container) const {
    Record record;
    for (const auto& entry : entries_) entry.decode(container, record);
    return record;
  }
  void encode(json::Encoder& encoder, const Record& record) const {
    for (const auto& entry : entries_) entry.encode(encoder, record);
  }

 private:
  struct Entry {
    std::function<void(const json::KeyedContainer&, Record&)> decode;
    std::function<void(json::Encoder&, const Record&)> encode;
  };
  std::vector<Entry> entries_;
};

}  // namespace VantrelLLM
