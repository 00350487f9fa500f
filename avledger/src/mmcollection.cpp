// Section selection by name pattern.
#include <sysinfo/mmcollection.h>

#include <boost/regex.hpp>

#include <utility>

namespace sysinfo {

// Iterates over the children of a configuration node whose whole name matches a POSIX extended
// expression, testing each name as the iterator reaches it. The expression is compiled once per
// view and shared with its iterators, so they may outlive the view. The node itself is only
// pointed to and must outlive both.
struct SubNodeView::Matcher {
    explicit Matcher(const std::string& expression)
        : re(expression, boost::regex::extended | boost::regex::no_except)
    {
    }
    // An expression that failed to compile throws std::invalid_argument here.
    bool matches(const std::string& name) const { return boost::regex_match(name, re); }

    boost::regex re;
};

SubNodeView::iterator::iterator(Children::const_iterator it, Children::const_iterator end,
                                std::shared_ptr<const Matcher> matcher)
    : it_(it), end_(end), matcher_(std::move(matcher))
{
    // Moves a fresh iterator to the first match, since the first child may not qualify; an end
    // iterator stays put.
    skip();
}

void SubNodeView::iterator::skip()
{
    while (it_ != end_ && !matcher_->matches((*it_)->name))
        ++it_;
}

SubNodeView::SubNodeView(const cfg::Node& node, const std::string& expression)
    : matcher_(std::make_shared<Matcher>(expression)), children_(&node.children)
{
}

SubNodeView::iterator SubNodeView::begin() const
{
    return iterator(children_->begin(), children_->end(), matcher_);
}

SubNodeView::iterator SubNodeView::end() const
{
    return iterator(children_->end(), children_->end(), matcher_);
}

SubNodeView selectSubNodes(const cfg::Node& node, std::string expression)
{
    return SubNodeView(node, expression);
}

} // namespace sysinfo
