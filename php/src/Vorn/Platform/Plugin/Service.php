<?php
declare(strict_types=1);

namespace Vorn\Platform\Plugin;

/**
 * Base of a PHP service. Each public method named in operations() is one operation: it receives
 * the call's parameters (decoded JSON: arrays for objects) and returns the reply's data (any
 * JSON-encodable value; null for none). A failure is thrown as ServiceException.
 */
abstract class Service
{
    /** The service reference on the bus. */
    abstract public function reference(): string;

    /** The operation names this service answers. */
    abstract public function operations(): array;

    /** @return string[] */
    public function interfaces(): array
    {
        return [];
    }

    public function description(): string
    {
        return '';
    }

    /** The record the platform registers: reference, interfaces, description. */
    public function record(): array
    {
        $record = ['reference' => $this->reference(), 'interfaces' => $this->interfaces()];
        if ($this->description() !== '') {
            $record['description'] = $this->description();
        }
        return $record;
    }
}
