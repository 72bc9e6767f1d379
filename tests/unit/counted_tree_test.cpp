// SPDX-License-Identifier: MIT
// The store's balanced tree on nodes of its own: random runs of inserts, erases and moves from
// a fixed seed against a plain list, with the tree's invariants checked after every step.
#include "counted_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <vector>

namespace {

struct Node {
    struct Links {
        Node* left;
        Node* right;
        Node* parent;
    } links;
    std::uint32_t priority;
    unsigned int count;
    unsigned int key;
};

struct Counted {
    using Node = ::Node;
    static constexpr bool counted = true;
    static Node::Links& links(Node* node) { return node->links; }
    static std::uint32_t priority(Node const* node) { return node->priority; }
    static unsigned int& count(Node* node) { return node->count; }
};

struct Uncounted {
    using Node = ::Node;
    static constexpr bool counted = false;
    static Node::Links& links(Node* node) { return node->links; }
    static std::uint32_t priority(Node const* node) { return node->priority; }
};

using Tree = CountedTree<Counted>;
using KeyTree = CountedTree<Uncounted>;

// Priorities drawn at random, all alike (ties everywhere), or growing with each node made (each
// new node belongs at the root).
struct PriorityCase {
    char const* name;
    std::function<std::uint32_t(std::mt19937&, unsigned int)> draw;
};

std::vector<PriorityCase> const priority_cases = {
    { "random", [](std::mt19937& draw, unsigned int) { return draw(); } },
    { "equal", [](std::mt19937&, unsigned int) { return 7u; } },
    { "growing", [](std::mt19937&, unsigned int made) { return made; } },
};

// A run's random source and nodes: a pool to take them from and give them back to, as a store
// allocates and frees, each node taken getting the next priority of the case.
class NodePool {
public:
    NodePool(PriorityCase const& priority_case, unsigned int seed, std::size_t nodes)
        : priorities(priority_case)
        , draw(seed)
        , pool(nodes)
    {
        for (Node& node : pool)
            spare.push_back(&node);
    }

    unsigned int below(std::size_t n) { return static_cast<unsigned int>(draw() % n); }
    bool can_take() const { return !spare.empty(); }
    Node* take()
    {
        Node* const node = spare.back();
        spare.pop_back();
        node->priority = priorities.draw(draw, made++);
        return node;
    }
    void give_back(Node* node) { spare.push_back(node); }

private:
    PriorityCase const& priorities;
    std::mt19937 draw;
    std::vector<Node> pool;
    std::vector<Node*> spare;
    unsigned int made = 0;
};

template <typename Tree> std::vector<Node*> in_order(Node* root)
{
    std::vector<Node*> nodes;
    for (Node* node = Tree::first(root); node != nullptr; node = Tree::next(node))
        nodes.push_back(node);
    return nodes;
}

TEST(CountedTree, FollowsAPlainListThroughRandomInsertsErasesAndMoves)
{
    for (PriorityCase const& c : priority_cases) {
        SCOPED_TRACE(c.name);
        NodePool run(c, 11, 300);
        auto const below = [&run](std::size_t n) { return run.below(n); };
        std::vector<Node*> model;
        Node* root = nullptr;
        for (int step = 0; step < 6000; ++step) {
            SCOPED_TRACE(step);
            unsigned int const kind = below(10);
            // Inserts outweigh erases: the tree grows to the pool's size and stays near it.
            if (model.empty() || (kind < 5 && run.can_take())) {
                Node* const node = run.take();
                unsigned int const place = below(model.size() + 1);
                Tree::insert_at(root, node, place);
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(place), node);
            } else if (kind < 8) {
                unsigned int const from = below(model.size());
                unsigned int const to = below(model.size());
                Node* const node = model[from];
                Tree::move(root, node, to);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(from));
                model.insert(model.begin() + static_cast<std::ptrdiff_t>(to), node);
            } else {
                unsigned int const place = below(model.size());
                Tree::erase(root, model[place]);
                run.give_back(model[place]);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(place));
            }
            ASSERT_TRUE(Tree::check(root, static_cast<unsigned int>(model.size())));
            ASSERT_EQ(in_order<Tree>(root), model);
            EXPECT_EQ(Tree::size(root), model.size());
            if (!model.empty()) { // both ends and a few places between
                auto const last = static_cast<unsigned int>(model.size() - 1);
                for (unsigned int const place : { 0u, last, below(last + 1), below(last + 1) }) {
                    ASSERT_EQ(Tree::select(root, place), model[place]);
                    ASSERT_EQ(Tree::rank(model[place]), place);
                }
            }
            EXPECT_EQ(Tree::select(root, static_cast<unsigned int>(model.size())), nullptr);
        }
    }
}

// Without counts the tree keeps the order the caller's comparison gives, equal keys in the
// order they came.
TEST(CountedTree, KeepsTheCallersOrderWithoutCounts)
{
    for (PriorityCase const& c : priority_cases) {
        SCOPED_TRACE(c.name);
        NodePool run(c, 23, 200);
        auto const below = [&run](std::size_t n) { return run.below(n); };
        std::vector<Node*> model; // sorted by key, equal keys first come first
        Node* root = nullptr;
        for (int step = 0; step < 4000; ++step) {
            SCOPED_TRACE(step);
            if (model.empty() || (below(2) == 0 && run.can_take())) {
                Node* const node = run.take();
                node->key = below(50);
                KeyTree::insert_ordered(
                    root, node, [node](Node const* other) { return node->key >= other->key; });
                model.insert(std::upper_bound(model.begin(), model.end(), node,
                                 [](Node const* a, Node const* b) { return a->key < b->key; }),
                    node);
            } else {
                unsigned int const place = below(model.size());
                KeyTree::erase(root, model[place]);
                run.give_back(model[place]);
                model.erase(model.begin() + static_cast<std::ptrdiff_t>(place));
            }
            ASSERT_TRUE(KeyTree::check(root, static_cast<unsigned int>(model.size())));
            ASSERT_EQ(in_order<KeyTree>(root), model);
            EXPECT_EQ(KeyTree::first(root), model.empty() ? nullptr : model.front());
        }
    }
}

// The check itself: each kind of broken tree is found, a cycle too, in bounded time.
TEST(CountedTree, CheckFindsEveryBrokenInvariant)
{
    struct Case {
        char const* name;
        std::function<void(std::vector<Node>&)> damage;
        unsigned int nodes;
    };
    // Three nodes, b at the root: a <- b -> c.
    Case const cases[] = {
        { "whole", [](std::vector<Node>&) {}, 3 },
        { "one node more than held", [](std::vector<Node>&) {}, 4 },
        { "one node fewer than held", [](std::vector<Node>&) {}, 2 },
        { "a count off", [](std::vector<Node>& n) { n[0].count = 2; }, 3 },
        { "the root's count off", [](std::vector<Node>& n) { n[1].count = 2; }, 3 },
        { "a parent link astray", [](std::vector<Node>& n) { n[2].links.parent = &n[0]; }, 3 },
        { "the root with a parent", [](std::vector<Node>& n) { n[1].links.parent = &n[2]; }, 3 },
        { "a child above its parent", [](std::vector<Node>& n) { n[0].priority = 100; }, 3 },
        { "a cycle", [](std::vector<Node>& n) { n[2].links.right = &n[1]; }, 3 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Node> n(3);
        n[1] = { { &n[0], &n[2], nullptr }, 9, 3, 1 };
        n[0] = { { nullptr, nullptr, &n[1] }, 5, 1, 0 };
        n[2] = { { nullptr, nullptr, &n[1] }, 5, 1, 2 };
        c.damage(n);
        bool const whole = std::string_view(c.name) == "whole";
        EXPECT_EQ(Tree::check(&n[1], c.nodes), whole);
    }
}

} // namespace
