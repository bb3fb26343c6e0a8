<?php
declare(strict_types=1);

namespace Vorn\Platform\Plugin;

/**
 * A service failure: becomes the error envelope {"result":1359,...} on the bus, and is thrown
 * again by the RPC client when a called service fails.
 */
class ServiceException extends \RuntimeException
{
    public function __construct(
        string $message,
        private string $errRef = 'internalServerError',
        private mixed $data = null,
        private string $service = '',
        private string $operation = ''
    ) {
        parent::__construct($message);
    }

    public function errRef(): string
    {
        return $this->errRef;
    }

    public function data(): mixed
    {
        return $this->data;
    }

    public function service(): string
    {
        return $this->service;
    }

    public function operation(): string
    {
        return $this->operation;
    }

    /** The error envelope. */
    public function toEnvelope(): array
    {
        return [
            'result' => 1359,
            'errMsg' => $this->getMessage(),
            'errRef' => $this->errRef,
            'data' => $this->data,
            'service' => $this->service,
            'operation' => $this->operation,
        ];
    }

    public static function fromEnvelope(array $envelope): self
    {
        return new self(
            (string)($envelope['errMsg'] ?? ''),
            (string)($envelope['errRef'] ?? 'internalServerError'),
            $envelope['data'] ?? null,
            (string)($envelope['service'] ?? ''),
            (string)($envelope['operation'] ?? '')
        );
    }
}
