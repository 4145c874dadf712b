#pragma once
/// \file
/// The topic relay: `TopicRelayFactory` (relay/topic_relay_factory.hpp). The ZeroMQ helper
/// `clean_up` has a header of its own (relay/clean_up.hpp), since it needs cppzmq.

#include <corvane/relay/topic_relay_factory.hpp>
