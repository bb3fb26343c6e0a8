#include <Vorn/Exception.h>
#include <Vorn/Json/Object.h>
#include <Vorn/Strings.h>
#include <Vorn/VariantIterator.h>
#include <VornPlatform/Messaging/Filter.h>
#include <VornPlatform/Messaging/FilterSyntaxErrorException.h>

namespace VornPlatform::Messaging {

std::string FilterCondition::toJson() const
{
    const char* opText = nullptr;
    switch (op) {
    case FilterOperator::equals:
        opText = "=";
        break;
    case FilterOperator::iequals:
        opText = "iequals";
        break;
    default:
        throw Vorn::GenericException("Can not convert filter operation to string - unknown operation type.");
    }
    return Vorn::Json::Object().add("param", param).add("op", opText).add("value", value).toJson();
}

Filter parseFilter(const Vorn::Variant& filter)
{
    try {
        Filter parsed;
        for (const auto& element : filter) {
            const Vorn::Variant& condition = element.value();
            FilterCondition parsedCondition;
            const std::string op = static_cast<std::string>(condition["op"]);
            if (op == "=" || op == "equals") {
                parsedCondition.op = FilterOperator::equals;
            } else if (op == "iequals") {
                parsedCondition.op = FilterOperator::iequals;
            } else {
                throw FilterSyntaxErrorException("Invalid operator: " + op);
            }
            parsedCondition.value = condition["value"];
            parsedCondition.param = static_cast<std::string>(condition["param"]);
            parsed.push_back(std::move(parsedCondition));
        }
        return parsed;
    } catch (const FilterSyntaxErrorException&) {
        throw;
    } catch (const std::exception& error) {
        throw FilterSyntaxErrorException(error.what());
    }
}

std::string filterToText(const Filter& filter)
{
    std::string text = "[";
    for (size_t i = 0; i < filter.size(); ++i) {
        if (i != 0) {
            text += ',';
        }
        text += filter[i].toJson();
    }
    text += ']';
    return text;
}

const Vorn::Variant* resolveFilterPath(const Vorn::Variant& params, const std::vector<std::string>& path)
{
    const Vorn::Variant* current = &params;
    for (const std::string& part : path) {
        if (!current->isMap()) {
            return nullptr;
        }
        current = current->find(part);
        if (current == nullptr) {
            return nullptr;
        }
    }
    return current;
}

std::string filterValueText(const Vorn::Variant& value)
{
    return static_cast<std::string>(value);
}

} // namespace VornPlatform::Messaging
