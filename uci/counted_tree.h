// SPDX-License-Identifier: MIT
// A balanced tree (a treap) through links kept in its nodes, so that it allocates nothing: the
// nodes stay in an order of the caller's, and each is a heap by priority, which keeps the depth
// about the logarithm of the size. A counted tree also keeps each subtree's size in its root,
// so that a node's place and the node at a place are found as fast.
#pragma once

#include <cstdint>
#include <initializer_list>

// Traits tell the tree where a node keeps what it needs:
//   using Node = ...;
//   static Links& links(Node*);                 a struct of Node* left, right and parent
//   static std::uint32_t priority(Node const*); fixed while the node is in the tree
//   static constexpr bool counted;
//   static unsigned int& count(Node*);          only when counted: nodes in its subtree
template <typename Traits> struct CountedTree {
    using Node = typename Traits::Node;

    // The number of nodes below root, itself too.
    static unsigned int size(Node* root)
    {
        static_assert(Traits::counted);
        return root == nullptr ? 0 : Traits::count(root);
    }

    // Returns the first node in order, or nullptr for an empty tree.
    static Node* first(Node* root)
    {
        if (root != nullptr)
            while (Traits::links(root).left != nullptr)
                root = Traits::links(root).left;
        return root;
    }

    // Returns the node after node in order, or nullptr after the last.
    static Node* next(Node* node)
    {
        if (Traits::links(node).right != nullptr)
            return first(Traits::links(node).right);
        Node* parent = Traits::links(node).parent;
        while (parent != nullptr && Traits::links(parent).right == node) {
            node = parent;
            parent = Traits::links(node).parent;
        }
        return parent;
    }

    // Returns the node at that 0-based place, or nullptr past the last.
    static Node* select(Node* root, unsigned int place)
    {
        Node* node = root;
        while (node != nullptr) {
            unsigned int const before = size(Traits::links(node).left);
            if (place == before)
                return node;
            if (place < before) {
                node = Traits::links(node).left;
            } else {
                place -= before + 1;
                node = Traits::links(node).right;
            }
        }
        return nullptr;
    }

    // Returns the 0-based place of the node in its tree.
    static unsigned int rank(Node* node)
    {
        unsigned int place = size(Traits::links(node).left);
        for (Node* parent = Traits::links(node).parent; parent != nullptr;
             node = parent, parent = Traits::links(node).parent)
            if (Traits::links(parent).right == node)
                place += size(Traits::links(parent).left) + 1;
        return place;
    }

    // Puts the node, in no tree, at that place, at most the tree's size.
    static void insert_at(Node*& root, Node* node, unsigned int place)
    {
        Node* parent = nullptr;
        bool right = false;
        for (Node* below = root; below != nullptr;) {
            parent = below;
            unsigned int const before = size(Traits::links(below).left);
            right = place > before;
            if (right) {
                place -= before + 1;
                below = Traits::links(below).right;
            } else {
                below = Traits::links(below).left;
            }
        }
        attach(root, parent, right, node);
    }

    // Puts the node, in no tree, after every node for which goes_after(node) holds and before
    // the others; those must come first in order.
    template <typename GoesAfter>
    static void insert_ordered(Node*& root, Node* node, GoesAfter goes_after)
    {
        Node* parent = nullptr;
        bool right = false;
        for (Node* below = root; below != nullptr;) {
            parent = below;
            right = goes_after(below);
            below = right ? Traits::links(below).right : Traits::links(below).left;
        }
        attach(root, parent, right, node);
    }

    // Takes the node out of its tree: turned down until it has one child at most, then replaced
    // by that child.
    static void erase(Node*& root, Node* node)
    {
        auto& links = Traits::links(node);
        while (links.left != nullptr && links.right != nullptr)
            rotate_up(root,
                Traits::priority(links.left) > Traits::priority(links.right) ? links.left
                                                                             : links.right);
        Node* const parent = links.parent;
        replace_child(root, parent, node, links.left != nullptr ? links.left : links.right);
        recount_up(parent);
        links.left = nullptr;
        links.right = nullptr;
        links.parent = nullptr;
    }

    // Moves the node to that place among the others, less than the tree's size.
    static void move(Node*& root, Node* node, unsigned int place)
    {
        erase(root, node);
        insert_at(root, node, place);
    }

    // Returns whether the tree below root holds exactly nodes nodes, every child links back to
    // its parent, no child outranks its parent and, when counted, each count is its subtree's.
    // Takes time linear in nodes, stopping there even when the links go round in a cycle.
    static bool check(Node* root, unsigned int nodes)
    {
        if (root == nullptr)
            return nodes == 0;
        if (Traits::links(root).parent != nullptr)
            return false;
        unsigned int seen = 0;
        for (Node* node = first(root); node != nullptr; node = next(node)) {
            if (++seen > nodes)
                return false;
            auto const& links = Traits::links(node);
            for (Node* const child : { links.left, links.right })
                if (child != nullptr
                    && (Traits::links(child).parent != node
                        || Traits::priority(child) > Traits::priority(node)))
                    return false;
            if constexpr (Traits::counted)
                if (Traits::count(node) != 1 + size(links.left) + size(links.right))
                    return false;
        }
        return seen == nodes;
    }

private:
    static void recount(Node* node)
    {
        if constexpr (Traits::counted)
            Traits::count(node)
                = 1 + size(Traits::links(node).left) + size(Traits::links(node).right);
    }

    static void recount_up(Node* node)
    {
        if constexpr (Traits::counted)
            for (; node != nullptr; node = Traits::links(node).parent)
                recount(node);
    }

    // Puts child, which may be nullptr, where old was below parent, or at the root.
    static void replace_child(Node*& root, Node* parent, Node const* old, Node* child)
    {
        if (parent == nullptr)
            root = child;
        else if (Traits::links(parent).left == old)
            Traits::links(parent).left = child;
        else
            Traits::links(parent).right = child;
        if (child != nullptr)
            Traits::links(child).parent = parent;
    }

    // Lifts the node above its parent, keeping the order.
    static void rotate_up(Node*& root, Node* node)
    {
        auto& links = Traits::links(node);
        Node* const parent = links.parent;
        auto& parent_links = Traits::links(parent);
        if (parent_links.left == node) {
            parent_links.left = links.right;
            if (links.right != nullptr)
                Traits::links(links.right).parent = parent;
            links.right = parent;
        } else {
            parent_links.right = links.left;
            if (links.left != nullptr)
                Traits::links(links.left).parent = parent;
            links.left = parent;
        }
        replace_child(root, parent_links.parent, parent, node);
        parent_links.parent = node;
        recount(parent);
        recount(node);
    }

    // Hangs the node below parent on the side given, or at the root of an empty tree, then lifts
    // it by its priority.
    static void attach(Node*& root, Node* parent, bool right, Node* node)
    {
        auto& links = Traits::links(node);
        links.left = nullptr;
        links.right = nullptr;
        links.parent = parent;
        if (parent == nullptr)
            root = node;
        else if (right)
            Traits::links(parent).right = node;
        else
            Traits::links(parent).left = node;
        recount_up(node);
        while (links.parent != nullptr && Traits::priority(node) > Traits::priority(links.parent))
            rotate_up(root, node);
    }
};
