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

    /** The error envelope; a name longer than any service's or operation's comes back cut (echoed). */
    public function toEnvelope(): array
    {
        return [
            'result' => 1359,
            'errMsg' => $this->getMessage(),
            'errRef' => $this->errRef,
            'data' => $this->data,
            'service' => self::echoed($this->service),
            'operation' => self::echoed($this->operation),
        ];
    }

    /**
     * A caller's text as an error echoes it, as the platform does: as it came up to 256 bytes; a longer
     * one as its first bytes up to that bound, in whole UTF-8 characters, then "…(N bytes)" with its
     * whole length, so that a caller's 16 MiB name does not come back whole.
     */
    public static function echoed(string $text): string
    {
        $max = 256;
        if (strlen($text) <= $max) {
            return $text;
        }
        $cut = $max;
        while ($cut > $max - 3 && (ord($text[$cut]) & 0xC0) === 0x80) {
            $cut--;
        }
        return substr($text, 0, $cut) . "\u{2026}(" . strlen($text) . ' bytes)';
    }

    /**
     * Whether it is the failure of a call this service made through the bus (RpcClient): passed on
     * as the service's own answer, its message names that call.
     */
    public function isOfCall(): bool
    {
        return $this->ofCall;
    }

    public static function fromEnvelope(array $envelope, bool $ofCall = false): self
    {
        $failure = new self(
            (string)($envelope['errMsg'] ?? ''),
            (string)($envelope['errRef'] ?? 'internalServerError'),
            $envelope['data'] ?? null,
            (string)($envelope['service'] ?? ''),
            (string)($envelope['operation'] ?? '')
        );
        $failure->ofCall = $ofCall;
        return $failure;
    }

    private bool $ofCall = false;
}
