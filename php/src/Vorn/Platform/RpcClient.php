<?php
declare(strict_types=1);

namespace Vorn\Platform;

use Vorn\Platform\Plugin\ServiceException;

/**
 * Calls any service of the platform over its RPC API: one line "reference operation params" out,
 * one JSON line back. The port comes from VORN_RPC_PORT, which the platform gives its PHP workers.
 * One connection, opened on the first call and kept.
 */
final class RpcClient
{
    /** @var resource|null */
    private $socket = null;

    public function __construct(private ?int $port = null, private float $timeout = 600.0)
    {
    }

    /**
     * The reply's data; a service error is thrown as ServiceException, as the called service told it
     * (isOfCall() true: a service that lets it pass answers that this call failed, not itself).
     */
    public function call(string $service, string $operation, mixed $params = null): mixed
    {
        if (preg_match('/[\s]/', $service . $operation)) {
            throw new \InvalidArgumentException('Service and operation names must not contain white space');
        }
        // PHP decodes an empty JSON object to an empty array: parameters are an object then too.
        $json = json_encode($params === null || $params === [] ? new \stdClass() : $params,
            JSON_THROW_ON_ERROR | JSON_UNESCAPED_SLASHES);
        $socket = $this->connect();
        if (fwrite($socket, "$service $operation $json\n") === false) {
            $this->close();
            throw new \RuntimeException('RPC request could not be sent');
        }
        $reply = $this->readLine($socket);
        $envelope = json_decode($reply, true, 512, JSON_THROW_ON_ERROR);
        if (($envelope['result'] ?? null) === 1359) {
            throw ServiceException::fromEnvelope($envelope, true);
        }
        return $envelope['data'] ?? null;
    }

    public function close(): void
    {
        if ($this->socket !== null) {
            fclose($this->socket);
            $this->socket = null;
        }
    }

    /** @return resource */
    private function connect()
    {
        if ($this->socket !== null) {
            // A kept connection the server has closed meanwhile (its idle timeout) is replaced
            // before anything is sent on it.
            $read = [$this->socket];
            $none = null;
            if (@stream_select($read, $none, $none, 0) === 0) {
                return $this->socket;
            }
            $this->close();
        }
        $port = $this->port ?? (int)getenv('VORN_RPC_PORT');
        if ($port <= 0) {
            throw new \RuntimeException('The RPC API port is not known (VORN_RPC_PORT)');
        }
        $socket = @stream_socket_client("tcp://127.0.0.1:$port", $errno, $error, $this->timeout);
        if ($socket === false) {
            throw new \RuntimeException("RPC API is not reachable | port=$port | error=$error");
        }
        stream_set_timeout($socket, (int)$this->timeout);
        $this->socket = $socket;
        $greeting = json_decode($this->readLine($socket), true);
        if (($greeting['version'] ?? null) !== '1.0.0') {
            $this->close();
            throw new \RuntimeException('Unexpected RPC API greeting');
        }
        return $socket;
    }

    /** @param resource $socket */
    private function readLine($socket): string
    {
        $line = fgets($socket);
        if ($line === false) {
            $this->close();
            throw new \RuntimeException('RPC API closed the connection');
        }
        return rtrim($line, "\r\n");
    }
}
