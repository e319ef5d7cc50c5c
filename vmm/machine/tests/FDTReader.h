/*
 * Walks the structure block token by token with a stack of open nodes: a closed node moves into
 * its parent's children, and one with no parent becomes the root. On the finished tree, prop and
 * child return pointers into it, or null when the name is absent, and these last only as long as
 * the tree does. cells and strings decode a value into a new vector and report a missing property
 * as a test failure.
 */
#pragma once
// Test helper: reads a flattened device tree blob back into nodes and properties, checking the
// header, the token alignment and every name offset on the way. Failures are test failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace davoz::fdttest {

using Bytes = std::vector<uint8_t>;

// at throws when the index is past the end, so a blob that is cut short raises an exception
// instead of reading stray memory.
inline uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 |
         uint32_t{b.at(at + 3)};
}

struct Node {
  std::string name;
  std::vector<std::pair<std::string, Bytes>> props;
  std::vector<Node> children;

  // The first match wins; a later property of the same name is reachable only through props.
  const Bytes* prop(const std::string& n) const {
    for (const auto& [k, v] : props) {
      if (k == n) return &v;
    }
    return nullptr;
  }
  const Node* child(const std::string& n) const {
    for (const auto& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
  std::vector<std::string> childNames() const {
    std::vector<std::string> out;
    for (const auto& c : children) out.push_back(c.name);
    return out;
  }
  std::vector<std::string> propNames() const {
    std::vector<std::string> out;
    for (const auto& p : props) out.push_back(p.first);
    return out;
  }
  std::vector<uint32_t> cells(const std::string& n) const {
    std::vector<uint32_t> out;
    const Bytes* v = prop(n);
    if (!v) {
      ADD_FAILURE() << "no property " << n << " in " << name;
      return out;
    }
    // A size that is not a multiple of 4 fails the test, but the whole cells are still returned: 6
    // bytes give one cell.
    EXPECT_EQ(v->size() % 4, 0u) << n;
    for (size_t i = 0; i + 4 <= v->size(); i += 4) out.push_back(be32(*v, i));
    return out;
  }
  // Zero-terminated strings of a string or string-list property.
  std::vector<std::string> strings(const std::string& n) const {
    std::vector<std::string> out;
    const Bytes* v = prop(n);
    if (!v) {
      ADD_FAILURE() << "no property " << n << " in " << name;
      return out;
    }
    EXPECT_TRUE(!v->empty() && v->back() == 0) << n << " is not terminated";
    std::string cur;
    for (uint8_t c : *v) {
      // Each zero closes a string, so a lone zero gives one empty string, and a tail without a
      // terminator is left out.
      if (c == 0) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    return out;
  }
};

struct Tree {
  Node root;
  Bytes strings;
};

inline std::optional<Tree> read(const Bytes& blob) {
  // 56 bytes are the 40-byte header plus the 16-byte entry that ends the reservation map. Checking
  // first keeps the header reads below in range.
  if (blob.size() < 56) {
    ADD_FAILURE() << "blob of " << blob.size() << " bytes";
    return std::nullopt;
  }
  EXPECT_EQ(be32(blob, 0), 0xD00DFEEDu);
  EXPECT_EQ(be32(blob, 4), blob.size());
  EXPECT_EQ(be32(blob, 20), 17u);
  EXPECT_EQ(be32(blob, 24), 16u);
  const uint32_t structAt = be32(blob, 8), stringsAt = be32(blob, 12);
  const uint32_t stringsSize = be32(blob, 32), structSize = be32(blob, 36);
  // The strings must start where the structure ends and run to the end of the blob, with no gap.
  EXPECT_EQ(structAt + structSize, stringsAt);
  EXPECT_EQ(stringsAt + stringsSize, blob.size());
  Tree tree;
  tree.strings.assign(blob.begin() + stringsAt, blob.begin() + stringsAt + stringsSize);
  size_t at = structAt;
  const size_t end = structAt + structSize;
  std::vector<Node> stack;
  bool done = false;
  while (at < end && !done) {
    const uint32_t token = be32(blob, at);
    at += 4;
    if (token == 1) {
      Node n;
      while (blob.at(at) != 0) n.name.push_back(static_cast<char>(blob.at(at++)));
      // Steps over the terminator and rounds up to 4. A name whose zero is at 64 continues at 68,
      // and so does one whose zero is at 67.
      at = (at + 1 + 3) / 4 * 4;
      stack.push_back(std::move(n));
    } else if (token == 2) {
      if (stack.empty()) {
        ADD_FAILURE() << "end node without begin";
        return std::nullopt;
      }
      Node n = std::move(stack.back());
      stack.pop_back();
      if (stack.empty()) {
        tree.root = std::move(n);
      } else {
        stack.back().children.push_back(std::move(n));
      }
    } else if (token == 3) {
      const uint32_t len = be32(blob, at), nameOff = be32(blob, at + 4);
      at += 8;
      // The name offset has to be checked before the name is read, since the pointer into the
      // strings block has no bound of its own.
      if (nameOff >= stringsSize || at + len > end || stack.empty()) {
        ADD_FAILURE() << "bad property at " << at;
        return std::nullopt;
      }
      std::string name(reinterpret_cast<const char*>(tree.strings.data() + nameOff));
      stack.back().props.emplace_back(name, Bytes(blob.begin() + at, blob.begin() + at + len));
      at = (at + len + 3) / 4 * 4;
    } else if (token == 9) {
      done = true;
    } else {
      ADD_FAILURE() << "token " << token << " at " << at - 4;
      return std::nullopt;
    }
  }
  // The end token must have been seen, with each node closed and no bytes after it. A failure here
  // is recorded, but the tree is still returned.
  EXPECT_TRUE(done && stack.empty() && at == end) << "structure does not end cleanly";
  return tree;
}

}  // namespace davoz::fdttest
