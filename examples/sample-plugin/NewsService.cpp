/*
 * Declares a single broker topic, "sample.ticks" with throttling 0, as a one-element JSON array,
 * and authorizes every subscription by answering "true".
 */
#include "NewsService.h"

#include <Vorn/Json/Object.h>

namespace Sample {

NewsService::NewsService()
{
    setReference("SampleNews");
    init(this);
}

std::string NewsService::getTopics()
{
    std::string topics = "[";
    topics += Vorn::Json::Object().add("name", topic).add("throttling", 0).toJson();
    return topics + "]";
}

std::string NewsService::authorize(const Vorn::Variant&)
{
    return "true";
}

} // namespace Sample
