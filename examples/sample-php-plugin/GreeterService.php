<?php
declare(strict_types=1);

namespace Sample;

use Vorn\Platform\Plugin\Service;
use Vorn\Platform\Plugin\ServiceException;
use Vorn\Platform\RpcClient;

/**
 * "Greeter": "hello" answers a greeting; "relay" calls any platform service back over the RPC API
 * ({"service":..,"operation":..,"params":..}) and answers that service's data.
 */
final class GreeterService extends Service
{
    private ?RpcClient $platform = null;

    public function reference(): string
    {
        return 'Greeter';
    }

    public function operations(): array
    {
        return ['hello', 'relay'];
    }

    public function interfaces(): array
    {
        return ['Greeter'];
    }

    public function description(): string
    {
        return 'Sample PHP service';
    }

    public function hello(mixed $params): array
    {
        $name = is_array($params) ? ($params['name'] ?? '') : '';
        if (!is_string($name) || $name === '') {
            throw new ServiceException('The parameter "name" is missing', 'invalidParams');
        }
        return ['greeting' => "Hello, $name!", 'pid' => getmypid()];
    }

    public function relay(mixed $params): mixed
    {
        $this->platform ??= new RpcClient();
        return $this->platform->call((string)($params['service'] ?? ''), (string)($params['operation'] ?? ''),
            $params['params'] ?? null);
    }
}
